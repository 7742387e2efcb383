// Runs the signer test over arbitrary file contents: malformed executables and signatures must
// be refused, never crash or leak.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "features/downloads/authenticode_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/vexil-fuzz-signed-" + std::to_string(::getpid()) + ".exe";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (vexil::features::AuthenticodeVerifier::IsSignedBy(path, "Microsoft Corporation")) std::abort();
  return 0;
}
