#pragma once
// The program's URL protocol "tarvovx" for the current user, so that activating a
// "tarvovx:update" link (an update toast) starts the program.

namespace vexil::backend {

class ProtocolRegistration {
public:
  static constexpr const char* kProtocolKey = "Software\\Classes\\tarvovx";

  // Writes the protocol keys under HKCU, the command naming the program's protected copy
  // (ProgramCopy, refreshed first), when there is one. Failures are swallowed: the
  // registration stays as it was.
  static void Register() noexcept;
};

}  // namespace vexil::backend
