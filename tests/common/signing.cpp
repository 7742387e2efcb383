#include "common/signing.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/wine.h"
#include "platform/process.h"
#include "platform/trust.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The path Wine's Unix side knows a Windows path by; the path itself on Windows.
std::string UnixPath(const fs::path& path) {
  using Convert = char*(__cdecl*)(const wchar_t*);
  static const auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return path.string();
  char* unix = convert(path.wstring().c_str());
  if (!unix) return path.string();
  std::string out = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
}

std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Under Wine the tools are the Unix ones of the machine: Wine starts a Unix program but hands
// back no process to wait on, so the step runs through the system's shell, which leaves the
// tool's exit code in a file once it has ended. Windows paths among the arguments (a drive
// letter, a colon and a backslash) are given as the Unix paths of the same files.
void UnixTool(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
  static std::atomic<int> steps{0};
  const auto step = cwd / ("tool-step-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(steps++));
  std::string script = "cd " + ShellQuoted(UnixPath(cwd)) + " || exit 97\n" + ShellQuoted("/usr/bin/" + program);
  for (const auto& a : args) {
    const bool windowsPath = a.size() > 2 && a[1] == ':' && a[2] == '\\';
    script += " " + ShellQuoted(windowsPath ? UnixPath(a) : a);
  }
  const auto output = UnixPath(step.string() + ".out"), code = UnixPath(step.string() + ".code");
  script += " >" + ShellQuoted(output) + " 2>&1\necho $? >" + ShellQuoted(code + ".part") + " && mv " +
            ShellQuoted(code + ".part") + " " + ShellQuoted(code) + "\n";
  WriteFileText(step.string() + ".sh", script);
  std::wstring line = L"sh \"" + fs::path(UnixPath(step.string() + ".sh")).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
    throw std::runtime_error(program + " could not be started through the Unix shell");
  // Wine fills in no process for a Unix program (and leaves the rest unset): nothing to close.
  if (pi.hProcess) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  const fs::path done = step.string() + ".code";
  // The step ends by itself; the limit only ends a hung one.
  for (int i = 0; i < 6000 && !fs::exists(done); ++i) ::Sleep(10);
  const auto result = ReadFileText(done);
  const auto said = ReadFileText(step.string() + ".out");
  for (const char* ext : {".sh", ".out", ".code"}) {
    std::error_code ec;
    fs::remove(step.string() + ext, ec);
  }
  if (result.empty() || std::stoi(result) != 0)
    throw std::runtime_error(program + " failed (" + (result.empty() ? "did not end" : result) + "): " + said);
}
#endif

void Tool(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
#ifdef _WIN32
  if (UnderWine()) return UnixTool(program, args, cwd);
#endif
  platform::process::ProcessStartInfo info{.FileName = program, .Arguments = args, .WorkingDirectory = cwd.string()};
  auto out = platform::process::Run(info, std::chrono::seconds(60));
  if (!out || out->ExitCode != 0)
    throw std::runtime_error(info.ToString() + " failed: " + (out ? out->StandardError + out->StandardOutput : "not started"));
}

void NewKey(const fs::path& dir, const std::string& name) {
  Tool("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key"}, dir);
}

void Issue(const fs::path& dir, const std::string& name, const std::string& subject, const std::string& extensions,
           const std::string& issuer = "root") {
  NewKey(dir, name);
  WriteFileText(dir / (name + ".ext"), extensions);
  Tool("openssl", {"req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr"}, dir);
  static std::atomic<int> serial{100};
  Tool("openssl", {"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key", "-set_serial",
                   std::to_string(serial++), "-days", "30", "-sha256", "-extfile", name + ".ext", "-out", name + ".pem"},
       dir);
}

constexpr const char* kCodeSigning = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";

void Put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string ReadFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

// Makes the root, the publishers and the TLS certificate in `dir`.
void MakeKit(const fs::path& dir) {
  NewKey(dir, "root");
  Tool("openssl", {"req", "-x509", "-new", "-key", "root.key", "-subj", "/CN=Vexil Test Root", "-days", "30", "-sha256",
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                   "-out", "root.pem"},
       dir);
  Issue(dir, "microsoft", "/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/CN=Microsoft Corporation", kCodeSigning);
  Issue(dir, "nvidia", "/C=US/ST=California/L=Santa Clara/O=NVIDIA Corporation/CN=NVIDIA Corporation", kCodeSigning);
  Issue(dir, "other", "/C=FI/L=Somewhere/O=Other Publisher Oy/CN=Other Publisher Oy", kCodeSigning);
  // Names that hold a publisher's name without being it.
  Issue(dir, "lookalike", "/C=US/O=Microsoft Corporation Imitations Ltd/CN=Not NVIDIA Corporation", kCodeSigning);
  // Organisation and common name that differ: the organisation names the publisher.
  Issue(dir, "split", "/C=FI/O=Tarvo Test Org/CN=Tarvo Test Signer", kCodeSigning);
  // Subjects whose deciding part is given twice: neither name is the signer.
  Issue(dir, "twonames", "/CN=Evil Corp/CN=Tarvo Reference Publisher", kCodeSigning);
  Issue(dir, "cnonly", "/CN=Tarvo Reference Publisher", kCodeSigning);
  Issue(dir, "twoorgs", "/O=Evil Corp/O=Tarvo Test Org/CN=Tarvo Test Org", kCodeSigning);
  // A certificate without any extended usage is no code-signing certificate.
  Issue(dir, "nousage", "/O=Tarvo Test Org/CN=Tarvo Test Signer",
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n");
  // A code-signing leaf below an authority limited to web servers.
  Issue(dir, "webissuer", "/CN=Vexil Test Web Issuer",
        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nextendedKeyUsage=serverAuth\n");
  Issue(dir, "webissued", "/O=Tarvo Test Org/CN=Tarvo Test Signer", kCodeSigning, "webissuer");
  // A code-signing certificate that is an authority too.
  Issue(dir, "caleaf", "/O=Tarvo Test Org/CN=Tarvo Test Signer",
        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,keyCertSign\nextendedKeyUsage=codeSigning\n");
  WriteFileText(dir / "webissued-chain.pem", ReadFileText(dir / "webissued.pem") + ReadFileText(dir / "webissuer.pem"));
  Issue(dir, "tls", "/CN=127.0.0.1",
        "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  NewKey(dir, "untrusted");
  Tool("openssl", {"req", "-x509", "-new", "-key", "untrusted.key", "-subj",
                   "/C=US/O=Microsoft Corporation/CN=Microsoft Corporation", "-days", "30", "-sha256", "-addext",
                   "extendedKeyUsage=codeSigning", "-out", "untrusted.pem"},
       dir);
}

// The certificates cost some forty runs of openssl, and every test runs in a process of its
// own: one set is made per build folder and week (they are valid for 30 days) and shared by
// every test process, published with a rename so that a process never sees a half-made set.
fs::path SharedKit() {
#ifdef _WIN32
  const fs::path base = fs::temp_directory_path() / "vexil-signing-kits";
#else
  const fs::path base = fs::path(VEXIL_BINARY_DIR) / "test-signing-kits";
#endif
  const auto week = std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() /
                    (24 * 7);
  // The set's name moves on whenever it gains a certificate.
  const fs::path kit = base / ("set2-week-" + std::to_string(week));
  if (fs::exists(kit / "done")) return kit;
  fs::create_directories(base);
  std::random_device rd;
  const fs::path made = base / ("making-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(made);
  MakeKit(made);
  WriteFileText(made / "done", "");
  std::error_code ec;
  fs::rename(made, kit, ec);
  if (ec) fs::remove_all(made, ec);  // another process published its set first
  if (!fs::exists(kit / "done")) throw std::runtime_error("the signing certificates could not be made in " + kit.string());
  return kit;
}

}  // namespace

SigningKit::SigningKit() {
  kit_ = SharedKit();
  std::random_device rd;
  dir_ = fs::temp_directory_path() / ("vexil-signing-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir_);
  RootPem = kit_ / "root.pem";
  TlsCert = kit_ / "tls.pem";
  TlsKey = kit_ / "tls.key";
}

const SigningKit& SigningKit::Get() {
  static SigningKit* kit = [] {
    auto* k = new SigningKit;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Get().dir_, ec);
    });
    return k;
  }();
  return *kit;
}

std::string SigningKit::MakePe(const std::string& payload) {
  const std::size_t rawSize = ((payload.size() + 0x1FF) / 0x200) * 0x200 + 0x200;
  std::string b(0x200 + rawSize, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const std::size_t coff = 0x44;
  Put16(b, coff, 0x8664);       // machine
  Put16(b, coff + 2, 1);        // sections
  Put16(b, coff + 16, 240);     // optional header size
  Put16(b, coff + 18, 0x0022);  // executable, large-address aware
  const std::size_t opt = coff + 20;
  Put16(b, opt, 0x20B);
  Put32(b, opt + 4, static_cast<std::uint32_t>(rawSize));
  Put32(b, opt + 16, 0x1000);  // entry point
  Put32(b, opt + 20, 0x1000);  // base of code
  Put64(b, opt + 24, 0x140000000ull);
  Put32(b, opt + 32, 0x1000);
  Put32(b, opt + 36, 0x200);
  Put16(b, opt + 40, 6);
  Put16(b, opt + 48, 6);
  Put32(b, opt + 56, static_cast<std::uint32_t>(0x1000 + ((rawSize + 0xFFF) / 0x1000) * 0x1000));
  Put32(b, opt + 60, 0x200);
  Put16(b, opt + 68, 2);  // GUI
  Put16(b, opt + 70, 0x8160);
  Put64(b, opt + 72, 0x100000);
  Put64(b, opt + 80, 0x1000);
  Put64(b, opt + 88, 0x100000);
  Put64(b, opt + 96, 0x1000);
  Put32(b, opt + 108, 16);
  const std::size_t section = opt + 240;
  b.replace(section, 5, ".text");
  Put32(b, section + 8, static_cast<std::uint32_t>(rawSize));
  Put32(b, section + 12, 0x1000);
  Put32(b, section + 16, static_cast<std::uint32_t>(rawSize));
  Put32(b, section + 20, 0x200);
  Put32(b, section + 36, 0x60000020);
  b.replace(0x200, payload.size(), payload);
  return b;
}

std::string SigningKit::Sign(const std::string& pe, const std::string& publisher) const {
  std::string name = publisher == "Microsoft"   ? "microsoft"
                     : publisher == "Nvidia"    ? "nvidia"
                     : publisher == "Other"     ? "other"
                     : publisher == "LookAlike" ? "lookalike"
                     : publisher == "Split"     ? "split"
                     : publisher == "CnOnly"    ? "cnonly"
                     : publisher == "TwoNames"  ? "twonames"
                     : publisher == "TwoOrgs"   ? "twoorgs"
                     : publisher == "NoUsage"   ? "nousage"
                     : publisher == "WebIssued" ? "webissued"
                     : publisher == "CaLeaf"    ? "caleaf"
                                                : "untrusted";
  const std::string certs = name == "webissued" ? "webissued-chain.pem" : name + ".pem";
  static std::atomic<int> counter{0};
  const auto stem = "pe-" + std::to_string(counter++);
  WriteFileText(dir_ / (stem + ".exe"), pe);
  Tool("osslsigncode", {"sign", "-certs", (kit_ / certs).string(), "-key", (kit_ / (name + ".key")).string(), "-h", "sha256", "-in", stem + ".exe",
                        "-out", stem + "-signed.exe"},
       dir_);
  return ReadFileText(dir_ / (stem + "-signed.exe"));
}

void SigningKit::TrustInMachineRoot() const {
  WriteFileText(platform::trust::CodeSigningRootsFile(), ReadFileText(RootPem));
}

}  // namespace vexil::testing
