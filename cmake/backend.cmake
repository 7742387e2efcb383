# The backend's outside tools: the reference API server runs on Node for tests and local runs.
find_program(VEXIL_NODE node)
if(NOT VEXIL_NODE)
  message(WARNING "node not found: the backend tests that talk to the reference server will fail")
endif()
