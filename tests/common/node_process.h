#pragma once
// Starts a Node script of the tests' own as a child whose standard input and output are pipes
// to this process. Header-only: the download benchmark builds the reference server's starter
// without the tests' common library.

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vexil::testing {

struct NodeProcess {
  pid_t Pid = -1;
  int StdinFd = -1;   // our end of the child's standard input (closing it is its end-of-input)
  int StdoutFd = -1;  // our end of the child's standard output
};

// Runs "node <script> <arguments...>" from the search path. Throws when a pipe cannot be made
// or node cannot be started; nothing is left open then.
inline NodeProcess StartNode(const std::string& script, const std::vector<std::string>& arguments) {
  int in[2], out[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words{"node", script};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  NodeProcess node;
  const int rc = ::posix_spawnp(&node.Pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends belong to the child alone.
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("could not start node");
  }
  node.StdinFd = in[1];
  node.StdoutFd = out[0];
  return node;
}

}  // namespace vexil::testing
