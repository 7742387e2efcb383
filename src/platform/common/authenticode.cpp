// Authenticode verification of PE files with OpenSSL.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/common/system_trust.h"
#include "platform/files.h"
#include "platform/machine_root.h"
#include "platform/trust.h"
#include "util/ascii_text.h"

namespace vexil::platform::trust {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kCertRevision2 = 0x0200;
constexpr std::uint16_t kCertTypePkcsSignedData = 0x0002;
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { F(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};

std::uint16_t U16(const std::vector<std::uint8_t>& f, std::size_t at) { return f[at] | (f[at + 1] << 8); }
std::uint32_t U32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) | (static_cast<std::uint32_t>(f[at + 1]) << 8) |
         (static_cast<std::uint32_t>(f[at + 2]) << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

// Where the parts that the image hash leaves out sit in the file.
struct PeLayout {
  std::size_t checksumAt = 0;     // 4 bytes
  std::size_t securityDirAt = 0;  // 8 bytes: offset and size of the certificate table
  std::size_t certTableAt = 0;
  std::size_t certTableSize = 0;
};

// The headers are read from the file's first bytes; installers run to hundreds of MB, so
// the rest is only ever streamed through the hash.
constexpr std::size_t kHeadBytes = 64 * 1024;

std::optional<PeLayout> ParsePe(const std::vector<std::uint8_t>& f, std::uint64_t fileSize) {
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return std::nullopt;
  const std::size_t pe = U32(f, 0x3C);
  if (pe > f.size() || f.size() - pe < 24 || std::memcmp(&f[pe], "PE\0\0", 4) != 0) return std::nullopt;
  const std::size_t optionalSize = U16(f, pe + 20);
  const std::size_t opt = pe + 24;
  if (f.size() - opt < optionalSize || optionalSize < 2) return std::nullopt;
  const std::uint16_t magic = U16(f, opt);
  std::size_t countAt = 0;
  std::size_t dirs = 0;
  if (magic == 0x10B) {
    countAt = opt + 92;
    dirs = opt + 96;
  } else if (magic == 0x20B) {
    countAt = opt + 108;
    dirs = opt + 112;
  } else {
    return std::nullopt;
  }
  if (dirs > opt + optionalSize) return std::nullopt;
  PeLayout layout;
  layout.checksumAt = opt + 64;
  layout.securityDirAt = dirs + 4 * 8;
  if (U32(f, countAt) < 5 || layout.securityDirAt + 8 > opt + optionalSize) {
    // No certificate table entry: the file cannot carry a signature.
    layout.securityDirAt = 0;
    return layout;
  }
  layout.certTableAt = U32(f, layout.securityDirAt);
  layout.certTableSize = U32(f, layout.securityDirAt + 4);
  if (layout.certTableSize != 0 &&
      (layout.certTableAt < layout.securityDirAt + 8 || layout.certTableAt > fileSize ||
       fileSize - layout.certTableAt < layout.certTableSize))
    return std::nullopt;
  return layout;
}

// An opened PE file: its headers, its certificate table and the stream for the hash.
struct PeFile {
  std::ifstream in;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> certTable;
  PeLayout layout;
};

enum class OpenError { None, Missing, Unreadable, NotPe };

std::optional<PeFile> OpenPe(const fs::path& file, OpenError& error) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    error = OpenError::Missing;
    return std::nullopt;
  }
  error = OpenError::Unreadable;
  PeFile pe;
  pe.size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  pe.in.open(file, std::ios::binary);
  if (!pe.in) return std::nullopt;
  pe.head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(pe.size, kHeadBytes)));
  if (!pe.in.read(reinterpret_cast<char*>(pe.head.data()), static_cast<std::streamsize>(pe.head.size())))
    return std::nullopt;
  error = OpenError::NotPe;
  auto layout = ParsePe(pe.head, pe.size);
  if (!layout) return std::nullopt;
  pe.layout = *layout;
  if (pe.layout.securityDirAt != 0 && pe.layout.certTableSize != 0) {
    pe.certTable.resize(pe.layout.certTableSize);
    pe.in.seekg(static_cast<std::streamoff>(pe.layout.certTableAt));
    if (!pe.in.read(reinterpret_cast<char*>(pe.certTable.data()), static_cast<std::streamsize>(pe.certTable.size()))) {
      error = OpenError::Unreadable;
      return std::nullopt;
    }
  }
  error = OpenError::None;
  return pe;
}

// The table's one PKCS#7 signed-data entry. The image hash leaves the table out, so any
// byte in it beyond the signature and the zeros that align it could be changed or added
// unnoticed: a table holding anything else (more entries, other bytes) is refused.
std::optional<std::pair<const std::uint8_t*, std::size_t>> SignatureBlob(const std::vector<std::uint8_t>& table) {
  if (table.size() < 8) return std::nullopt;
  const std::uint32_t length = U32(table, 0);
  if (length < 8 || length > table.size()) return std::nullopt;
  if (U16(table, 4) != kCertRevision2 || U16(table, 6) != kCertTypePkcsSignedData) return std::nullopt;
  if (table.size() - length >= 8 || std::any_of(table.begin() + length, table.end(), [](std::uint8_t b) { return b != 0; }))
    return std::nullopt;
  return std::make_pair(&table[8], static_cast<std::size_t>(length - 8));
}

// Whether the signature's DER fills its entry but for fewer than eight zeros of alignment.
bool FillsEntry(const std::uint8_t* blob, std::size_t size, const std::uint8_t* end) {
  const auto used = static_cast<std::size_t>(end - blob);
  return used <= size && size - used < 8 && std::all_of(end, blob + size, [](std::uint8_t b) { return b == 0; });
}

struct Signature {
  Pkcs7Ptr p7;
  const std::uint8_t* content = nullptr;  // the signed octets: the indirect data's contents
  long contentLength = 0;
  const EVP_MD* digestAlgorithm = nullptr;
  std::vector<std::uint8_t> digest;
};

// Steps over one DER element of the expected tag; its contents in [content, content+length).
bool Element(const std::uint8_t*& p, const std::uint8_t* end, int expectedTag, const std::uint8_t*& content,
             long& length) {
  const unsigned char* q = p;
  int tag = 0;
  int cls = 0;
  const int r = ASN1_get_object(&q, &length, &tag, &cls, end - p);
  if ((r & 0x80) || (r & 0x01) || tag != expectedTag || cls != V_ASN1_UNIVERSAL) return false;
  content = q;
  p = q + length;
  return true;
}

enum class ReadError { None, NoSignature, Format };

std::optional<Signature> ReadSignature(const PeFile& pe, ReadError& error) {
  error = ReadError::NoSignature;
  if (pe.certTable.empty()) return std::nullopt;
  error = ReadError::Format;
  auto blob = SignatureBlob(pe.certTable);
  if (!blob) return std::nullopt;
  const unsigned char* p = blob->first;
  Signature sig;
  sig.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(blob->second)));
  if (!sig.p7 || !FillsEntry(blob->first, blob->second, p)) return std::nullopt;
  if (!PKCS7_type_is_signed(sig.p7.get()) || !sig.p7->d.sign || !sig.p7->d.sign->contents) return std::nullopt;
  PKCS7* inner = sig.p7->d.sign->contents;
  ObjectPtr spc(OBJ_txt2obj(kSpcIndirectDataOid, 1));
  if (!spc || !inner->type || OBJ_cmp(inner->type, spc.get()) != 0) return std::nullopt;
  ASN1_TYPE* other = inner->d.other;
  if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence) return std::nullopt;

  const std::uint8_t* der = ASN1_STRING_get0_data(other->value.sequence);
  const std::uint8_t* derEnd = der + ASN1_STRING_length(other->value.sequence);
  const std::uint8_t* body = nullptr;
  long bodyLength = 0;
  if (!Element(der, derEnd, V_ASN1_SEQUENCE, body, bodyLength)) return std::nullopt;
  sig.content = body;
  sig.contentLength = bodyLength;

  const std::uint8_t* at = body;
  const std::uint8_t* bodyEnd = body + bodyLength;
  const std::uint8_t* c = nullptr;
  long n = 0;
  if (!Element(at, bodyEnd, V_ASN1_SEQUENCE, c, n)) return std::nullopt;  // the data's kind
  const std::uint8_t* digestInfo = nullptr;
  long digestInfoLength = 0;
  if (!Element(at, bodyEnd, V_ASN1_SEQUENCE, digestInfo, digestInfoLength)) return std::nullopt;
  const std::uint8_t* di = digestInfo;
  const std::uint8_t* diEnd = digestInfo + digestInfoLength;
  const std::uint8_t* algorithm = nullptr;
  long algorithmLength = 0;
  if (!Element(di, diEnd, V_ASN1_SEQUENCE, algorithm, algorithmLength)) return std::nullopt;
  const unsigned char* oid = algorithm;
  ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &oid, algorithmLength));
  if (!object) return std::nullopt;
  sig.digestAlgorithm = EVP_get_digestbyobj(object.get());
  if (!sig.digestAlgorithm) return std::nullopt;
  if (!Element(di, diEnd, V_ASN1_OCTET_STRING, c, n)) return std::nullopt;
  sig.digest.assign(c, c + n);
  error = ReadError::None;
  return sig;
}

// The Authenticode image hash: the whole file except the checksum, the certificate table's
// directory entry and the certificate table itself, streamed in blocks. Bytes after the
// table are hashed too, so nothing can be appended to a signed file unnoticed.
std::optional<std::vector<std::uint8_t>> ImageHash(PeFile& pe, const EVP_MD* md) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  const auto& l = pe.layout;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // [from, to) to hash
  if (l.securityDirAt == 0) {
    ranges = {{0, l.checksumAt}, {l.checksumAt + 4, pe.size}};
  } else if (l.certTableSize == 0) {
    ranges = {{0, l.checksumAt}, {l.checksumAt + 4, l.securityDirAt}, {l.securityDirAt + 8, pe.size}};
  } else {
    ranges = {{0, l.checksumAt},
              {l.checksumAt + 4, l.securityDirAt},
              {l.securityDirAt + 8, l.certTableAt},
              {l.certTableAt + l.certTableSize, pe.size}};
  }
  std::vector<char> block(1 << 20);
  pe.in.clear();
  for (auto [from, to] : ranges) {
    if (from >= to) continue;
    pe.in.seekg(static_cast<std::streamoff>(from));
    for (std::uint64_t left = to - from; left > 0;) {
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
      if (!pe.in.read(block.data(), n) || EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1)
        return std::nullopt;
      left -= static_cast<std::uint64_t>(n);
    }
  }
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) return std::nullopt;
  out.resize(size);
  return out;
}

StorePtr TrustedRoots() {
  StorePtr store(X509_STORE_new());
  if (!store) return store;
  std::error_code ec;
  const auto roots = CodeSigningRootsFile();
  if (fs::is_regular_file(roots, ec)) {
    const std::string pem = ReadWholeFile(roots).value_or("");
    if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
      }
      BIO_free(bio);
    }
  }
  // Only roots kept for code signing count: the system's store holds the roots it trusts
  // for web servers, which vouch for nobody's programs.
  ERR_clear_error();
  return store;
}

std::uint32_t ChainStatus(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kCertExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kUntrustedRoot;
    default:
      return kCertChaining;
  }
}

bool ChainAllowsCodeSigning(X509_STORE_CTX* ctx) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  if (!chain) return false;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* certificate = sk_X509_value(chain, i);
    if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0) continue;  // not limited
    if ((X509_get_extended_key_usage(certificate) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) return false;
  }
  return true;
}

void ReadNames(X509* certificate, SignerName& out) {
  const X509_NAME* name = X509_get_subject_name(certificate);
  auto collect = [&](int nid, std::vector<std::string>& into) {
    for (int at = X509_NAME_get_index_by_NID(name, nid, -1); at >= 0; at = X509_NAME_get_index_by_NID(name, nid, at)) {
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
      unsigned char* utf8 = nullptr;
      const int length = ASN1_STRING_to_UTF8(&utf8, data);
      if (length < 0) continue;
      into.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
      OPENSSL_free(utf8);
    }
  };
  collect(NID_commonName, out.CommonNames);
  collect(NID_organizationName, out.Organizations);
}

std::mutex g_systemOverrideMutex;
std::function<std::optional<std::uint32_t>(const fs::path&)> g_systemOverride;

std::optional<std::uint32_t> SystemAnswer(const fs::path& file, SignerName* names) {
  std::function<std::optional<std::uint32_t>(const fs::path&)> override;
  {
    std::lock_guard lock(g_systemOverrideMutex);
    override = g_systemOverride;
  }
  return override ? override(file) : SystemVerify(file, names);
}

// Whether the certificate table holds its one signed-data entry and nothing more (see
// SignatureBlob and FillsEntry).
bool TableHoldsOnlyItsSignature(const fs::path& file) {
  OpenError openError{};
  auto pe = OpenPe(file, openError);
  if (!pe) return false;
  ReadError readError{};
  return ReadSignature(*pe, readError).has_value();
}

std::uint32_t Verify(const fs::path& file, SignerName* names) {
  if (const auto system = SystemAnswer(file, names)) {
    // The system's provider checks the table's padding only on a machine that opts in: bytes
    // hidden beside the signature are refused whatever it answered.
    if (*system != kTrusted || TableHoldsOnlyItsSignature(file)) return *system;
    if (names) *names = {};
    return kBadDigest;
  }
  if (names) *names = {};
  OpenError openError{};
  auto pe = OpenPe(file, openError);
  if (!pe) return openError == OpenError::Missing ? kFileNotFound : kSubjectFormUnknown;
  ReadError readError{};
  auto sig = ReadSignature(*pe, readError);
  if (!sig) return readError == ReadError::NoSignature ? kNoSignature : kBadDigest;

  auto hash = ImageHash(*pe, sig->digestAlgorithm);
  if (!hash || *hash != sig->digest) return kBadDigest;

  // The signature over the indirect data (its digest attribute and the signer's key).
  StorePtr store = TrustedRoots();
  if (!store) return kCertChaining;
  // A plain memory BIO would make PKCS7_verify copy it into one of its own, which it leaks
  // when the signature's digest list is unusable; a buffer in front keeps the caller's BIO.
  BIO* memory = BIO_new_mem_buf(sig->content, static_cast<int>(sig->contentLength));
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (!memory || !buffer) {
    BIO_free(memory);
    BIO_free(buffer);
    return kBadDigest;
  }
  BioPtr content(BIO_push(buffer, memory));
  if (PKCS7_verify(sig->p7.get(), nullptr, store.get(), content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    ERR_clear_error();
    return kBadDigest;
  }

  std::unique_ptr<STACK_OF(X509), X509StackFree> signers(PKCS7_get0_signers(sig->p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) < 1) {
    ERR_clear_error();
    return kNoSignature;
  }
  // Authenticode has exactly one signer; with more, which one names the publisher would be
  // ambiguous.
  if (sk_X509_num(signers.get()) != 1) return kBadDigest;
  X509* signer = sk_X509_value(signers.get(), 0);
  // The signer must be a code-signing certificate: one without any extended usage is not.
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0)
    return kWrongUsage;

  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, sig->p7->d.sign->cert) != 1) return kCertChaining;
  if (X509_verify_cert(ctx.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return ChainStatus(error);
  }
  // The whole chain must be valid for code signing: an authority limited to other usages
  // (a web-server issuer) cannot pass the usage on.
  if (!ChainAllowsCodeSigning(ctx.get())) return kWrongUsage;
  // Nor may the signer be an authority: whoever holds its key issues certificates in its name.
  if (X509_check_ca(signer) != 0) return kWrongUsage;
  if (names) ReadNames(signer, *names);
  return kTrusted;
}

// The publisher a certificate names (see IsSignedBy).
std::optional<std::string_view> Publisher(const SignerName& signer) noexcept {
  if (!signer.Organizations.empty()) {
    if (signer.Organizations.size() != 1) return std::nullopt;
    return signer.Organizations.front();
  }
  if (signer.CommonNames.size() != 1) return std::nullopt;
  return signer.CommonNames.front();
}

}  // namespace

void SetSystemVerifyForTesting(std::function<std::optional<std::uint32_t>(const fs::path&)> verify) {
  std::lock_guard lock(g_systemOverrideMutex);
  g_systemOverride = std::move(verify);
}

fs::path CodeSigningRootsFile() { return MachineRoot() / "trust" / "code-signing-roots.pem"; }

std::uint32_t VerifyEmbeddedSignature(const fs::path& file) noexcept {
  try {
    return Verify(file, nullptr);
  } catch (...) {
    ERR_clear_error();
    return kSubjectFormUnknown;
  }
}

std::uint32_t VerifyEmbeddedSignature(const fs::path& file, SignerName& signer) noexcept {
  signer = {};
  try {
    const auto status = Verify(file, &signer);
    if (status != kTrusted) signer = {};
    return status;
  } catch (...) {
    ERR_clear_error();
    signer = {};
    return kSubjectFormUnknown;
  }
}

bool IsSignedBy(const fs::path& file, std::string_view publisher) noexcept {
  if (publisher.empty()) return false;
  // One pass verifies and names the signer, so the name is that of the verified signature.
  SignerName signer;
  if (VerifyEmbeddedSignature(file, signer) != kTrusted) return false;
  const auto named = Publisher(signer);
  return named && util::EqualsIgnoringCase(*named, publisher);
}

std::optional<std::string> SignerSubject(const fs::path& file) noexcept {
  try {
    OpenError openError{};
    auto pe = OpenPe(file, openError);
    if (!pe) return std::nullopt;
    ReadError readError{};
    auto sig = ReadSignature(*pe, readError);
    if (!sig) return std::nullopt;
    std::unique_ptr<STACK_OF(X509), X509StackFree> signers(PKCS7_get0_signers(sig->p7.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) < 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) return std::nullopt;
    const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    if (X509_NAME_print_ex(out.get(), X509_get_subject_name(sk_X509_value(signers.get(), 0)), 0, flags) < 0)
      return std::nullopt;
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  } catch (...) {
    ERR_clear_error();
    return std::nullopt;
  }
}

}  // namespace vexil::platform::trust
