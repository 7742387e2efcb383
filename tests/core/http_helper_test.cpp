/*
 * Runs HttpHelper against a real HTTPS server on this machine: downloads to a file, plain
 * requests, redirects, time-outs, cancelling, certificates, encodings and size limits. SetUp
 * trusts the test authority, registers one route for each behaviour of a host, good or bad, and
 * then starts the server; a test picks a behaviour by its path. Bodies come from Pattern, so the
 * expected bytes can be computed again for comparison. Failed downloads are also judged by the
 * folder, which may hold no partial file, and by an older file that must survive.
 */
#include "core/http_helper.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/temp_machine_root.h"
#include "core/support/https_test_server.h"

namespace vexil::shell {
namespace {

using testing::HttpsTestServer;
using testing::TestCertificates;

// Letters in steps of 7, shifted by one more after each 251 bytes: index 0 gives 'a', 1 gives 'h',
// 251 gives 'q'. The text repeats only after 6526 bytes, which divides neither 4096 nor 32 768, so
// blocks lost, doubled or swapped change the result.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A file that does not exist reads as an empty string, so a comparison with expected content fails
// without an exception.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> FolderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// The window bits also choose the wrapper: 15 gives the zlib format, 15 + 16 the gzip format.
std::string Zlib(const std::string& data, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings made by deflateInit2, so it is asked for afterwards. With
  // that much room one call with Z_FINISH takes the whole input; the string is then cut to what
  // was written.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  // The size goes in as the room available and comes back as the bytes written.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Each test gets a server that serves fixed bodies, and trusts the test CA.
class HttpHelperTest : public ::testing::Test {
protected:
  void SetUp() override {
    HttpHelper::SetExtraCaFile(TestCertificates::Get().CaFile.string());
    auto& s = server_.Server();
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The provider runs after this handler has returned, so it shares ownership of the body. It
      // hands out at most 4096 bytes at a time and is called again with a higher offset, so the 32
      // KiB steps seen in the progress test come from the client.
      auto body = std::make_shared<std::string>(Pattern(std::stoul(req.matches[1])));
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, std::min<std::size_t>(length, 4096));
                               });
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        // Seven parts of 10 000 bytes, then the end mark: 70 000 bytes whose total the client is
        // never told.
        if (offset >= 70000) {
          sink.done();
          return true;
        }
        auto part = Pattern(10000);
        return sink.write(part.data(), part.size());
      });
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // A body is sent along with the error status, so a download that ignored the status would
      // leave "nope" in the file.
      res.set_content("nope", "application/octet-stream");
    });
    // Declares 100 000 bytes, sends half, then drops the connection.
    s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= 50000) return false;
                                 auto part = Pattern(10000);
                                 return sink.write(part.data(), part.size());
                               });
    });
    // Sends 64 KiB of a declared megabyte, then stalls until the client leaves.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1'000'000, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // Two parts of 32 768 bytes, enough for the client to have begun
                                 // its file and reported progress before the silence starts.
                                 if (offset < 65536) {
                                   auto part = Pattern(32768);
                                   return sink.write(part.data(), part.size());
                                 }
                                 while (!stop_ && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 return false;
                               });
    });
    s.Get(R"(/encoded/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      std::string kind = req.matches[1];
      std::string plain = Pattern(50000);
      // What HTTP calls "deflate" is the zlib format, hence 15 without the 16. Any other name in
      // the path gets Brotli.
      std::string body = kind == "gzip" ? Zlib(plain, 15 + 16) : kind == "deflate" ? Zlib(plain, 15) : Brotli(plain);
      res.set_header("Content-Encoding", kind);
      res.set_content(body, "application/octet-stream");
    });
    // Hostile hosts: a chunked body that never ends, and a small gzip body of 64 MiB of zeros.
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        if (stop_) return false;
        const auto part = Pattern(16384);
        // Counts what the server has handed over, so that a test can tell an early stop from a
        // late one.
        endlessSent_ += part.size();
        return sink.write(part.data(), part.size());
      });
    });
    s.Get("/gzip-bomb", [](const httplib::Request&, httplib::Response& res) {
      // Packed once, on the first request, and then shared by later ones, as compressing 64 MiB
      // each time would be slow.
      static const std::string bomb = Zlib(std::string(64u << 20, '\0'), 15 + 16);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "application/octet-stream");
    });
    s.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      // Nothing needs to listen at this address: the client has to refuse the change of scheme
      // before it connects.
      res.set_redirect("http://127.0.0.1:9/bytes/10");
    });
    s.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      // The address is built during the request, when the server is known to be running, not when
      // the route is registered.
      res.set_redirect(server_.Url("/bytes/10"));
    });
    s.Get("/slow-headers", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "application/octet-stream");
    });
    // Headers at once, then a pause in the body far longer than the time-out.
    s.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(2000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                 auto part = Pattern(1000);
                                 return sink.write(part.data(), part.size());
                               });
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::ostringstream out;
      out << req.method << "\n";
      // Lists the headers as the server received them, so a test can also prove that one was not
      // sent.
      for (const auto& [name, value] : req.headers) out << name << "=" << value << "\n";
      out << "\n" << req.body;
      res.status = 201;
      res.set_header("Date", "Tue, 15 Dec 2026 03:00:00 GMT");
      res.set_content(out.str(), "application/octet-stream");
    });
    // Comes last, so that the routes are in place before the first request can arrive.
    server_.Start();
  }
  void TearDown() override {
    // Releases the handlers that loop on stop_, so that none is left running when the server is
    // destroyed. The settings below belong to the whole process and would otherwise reach the next
    // test.
    stop_ = true;
    HttpHelper::SetExtraCaFile(std::nullopt);
    HttpHelper::SetTimeoutForTests(std::nullopt);
  }

  std::filesystem::path Dest(const char* name = "file.bin") const { return root_.path() / name; }

  testing::TempMachineRoot root_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> endlessSent_{0};
  // Declared last and so destroyed first, while stop_ and endlessSent_, which its handlers use,
  // still exist.
  HttpsTestServer server_;
};

TEST_F(HttpHelperTest, DownloadReportsEachNewWholePercentOfThe32KiBBlocks) {
  std::vector<double> reports;
  HttpHelper::DownloadFile(server_.Url("/bytes/100000"), Dest().string(), [&](double f) { reports.push_back(f); });
  // After blocks of 32 768 bytes the totals are 32 768, 65 536, 98 304 and 100 000. Shares are cut
  // to whole percents, not rounded: 65.536 % is reported as 0.65.
  EXPECT_EQ(reports, (std::vector<double>{0.32, 0.65, 0.98, 1.0}));
  EXPECT_EQ(ReadFile(Dest()), Pattern(100000));
  EXPECT_EQ(FolderEntries(root_.path()).size(), 1u) << "no temporary file may stay behind";
}

// curl does not guard a connection against transfers on two threads at once, so an open
// connection is reused only by the thread that opened it.
TEST_F(HttpHelperTest, OpenConnectionsAreReusedOnlyByTheirOwnThread) {
  // A server of its own, because the keep-alive settings must be made before it starts.
  HttpsTestServer keeping;
  keeping.Server().set_keep_alive_max_count(100);
  // However slow the machine, the server never closes an idle connection between two of the
  // thread's requests (its own limit is 5 s; curl's for reuse, two minutes).
  keeping.Server().set_keep_alive_timeout(600);
  // The client's end of the connection that carried the request.
  keeping.Server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  keeping.Start();
  auto port = [&] { return HttpHelper::Client().Get(keeping.Url("/port")).Body; };
  std::string first, again, downloaded, other;
  // The three transfers share one thread on purpose. The download is among them to show that it
  // uses the same connection as plain requests.
  std::thread([&] {
    first = port();
    again = port();
    HttpHelper::DownloadFile(keeping.Url("/port"), Dest().string());
    downloaded = ReadFile(Dest());
  }).join();
  std::thread([&] { other = port(); }).join();
  // Without this, replies that were all empty would pass as equal.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(again, first) << "a thread's next transfer goes over its open connection";
  EXPECT_EQ(downloaded, first);
  EXPECT_NE(other, first) << "another thread never takes it over";
}

TEST_F(HttpHelperTest, DownloadWithoutDeclaredLengthReportsOnlyTheEnd) {
  std::vector<double> reports;
  auto done = HttpHelper::DownloadFileAsync(server_.Url("/chunked"), Dest().string(), [&](double f) { reports.push_back(f); });
  // Waits for the end and rethrows a failure. The reports may be read only after it, as the
  // callback can run on another thread until then.
  done.get();
  EXPECT_EQ(reports, std::vector<double>{1.0});
  EXPECT_EQ(ReadFile(Dest()).size(), 70000u);
}

TEST_F(HttpHelperTest, DownloadReplacesAnExistingFileInsteadOfAppending) {
  // The old file is longer than the new body, so both appending and overwriting in place would
  // leave some 'x' behind.
  std::ofstream(Dest(), std::ios::binary) << std::string(200000, 'x');
  HttpHelper::DownloadFile(server_.Url("/bytes/1000"), Dest().string());
  EXPECT_EQ(ReadFile(Dest()), Pattern(1000));
}

TEST_F(HttpHelperTest, DownloadRefusesEveryAddressThatIsNotHttpsBeforeSending) {
  // Near misses as well as other schemes: a single slash, an empty string and a leading space are
  // refused too, not repaired.
  for (const std::string url : {"http://127.0.0.1/x", "ftp://127.0.0.1/x", "https:/", "", "file:///etc/passwd",
                                " https://127.0.0.1/x"}) {
    try {
      HttpHelper::DownloadFile(url, Dest().string());
      ADD_FAILURE() << "accepted " << url;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), "Refusing non-https download: " + url);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Dest()));
  // The scheme is compared without regard to case.
  auto upper = server_.Url("/bytes/10");
  // Replaces just the five letters of the scheme; host, port and path stay as they were.
  upper.replace(0, 5, "HTTPS");
  HttpHelper::DownloadFile(upper, Dest().string());
  EXPECT_EQ(ReadFile(Dest()), Pattern(10));
}

TEST_F(HttpHelperTest, FailedDownloadsLeaveNoFileAndKeepTheOldOne) {
  struct Case {
    const char* path;
    bool status;  // HttpStatusError rather than a transport error
  };
  for (const Case c : {Case{"/status/404", true}, Case{"/status/500", true}, Case{"/truncated", false},
                       Case{"/to-http", false}}) {
    SCOPED_TRACE(c.path);
    // Written anew for each case, so one case cannot hide damage done by the one before.
    std::ofstream(Dest(), std::ios::binary) << "previous";
    try {
      HttpHelper::DownloadFile(server_.Url(c.path), Dest().string(), [](double) {});
      ADD_FAILURE() << "download succeeded";
    } catch (const HttpStatusError& e) {
      EXPECT_TRUE(c.status) << e.what();
      // Skips the 8 characters of "/status/", so "/status/404" gives 404.
      EXPECT_EQ(e.StatusCode(), std::stol(std::string(c.path).substr(8)));
    } catch (const HttpRequestError& e) {
      EXPECT_FALSE(c.status) << e.what();
    }
    EXPECT_EQ(ReadFile(Dest()), "previous");
    // The old file alone is left: the failed body had a place of its own, and that is gone.
    EXPECT_EQ(FolderEntries(root_.path()), std::vector<std::string>{"file.bin"});
  }
}

TEST_F(HttpHelperTest, RedirectsAreFollowedWithinHttps) {
  HttpHelper::DownloadFile(server_.Url("/to-https"), Dest().string());
  EXPECT_EQ(ReadFile(Dest()), Pattern(10));
  // The rule holds for plain requests as well as for downloads.
  EXPECT_THROW((void)HttpHelper::Client().Get(server_.Url("/to-http")), HttpRequestError);
}

TEST_F(HttpHelperTest, TimeOutCoversRequestsButOnlyTheHeadersOfADownload) {
  // One second lies below the 1.5 s pauses of both slow routes, so what differs is only where the
  // pause falls.
  HttpHelper::SetTimeoutForTests(std::chrono::milliseconds(1000));
  EXPECT_THROW((void)HttpHelper::Client().Get(server_.Url("/slow-headers")), HttpTimeoutError);
  EXPECT_THROW(HttpHelper::DownloadFile(server_.Url("/slow-headers"), Dest().string()), HttpTimeoutError);
  EXPECT_FALSE(std::filesystem::exists(Dest()));
  EXPECT_THROW((void)HttpHelper::Client().Get(server_.Url("/slow-body")), HttpTimeoutError);
  // The headers arrive in time, so the pause in the body is allowed and all 2000 bytes come
  // through. The plain Get above fails on the same route because its limit covers the body too.
  HttpHelper::DownloadFile(server_.Url("/slow-body"), Dest().string());
  HttpHelper::SetTimeoutForTests(std::nullopt);
  EXPECT_EQ(ReadFile(Dest()).size(), 2000u);
}

TEST_F(HttpHelperTest, StalledDownloadFailsAndLeavesNoPartialFile) {
  HttpHelper::SetStallTimeoutForTests(std::chrono::milliseconds(300));
  try {
    HttpHelper::DownloadFile(server_.Url("/stall"), Dest().string());
    ADD_FAILURE() << "a stalled download completed";
  } catch (const HttpTimeoutError& e) {
    EXPECT_STREQ(e.what(), "The download stalled: no data arrived for 0.3 seconds.");
  }
  // Put back here, since TearDown does not reset this setting.
  HttpHelper::SetStallTimeoutForTests(std::nullopt);
  EXPECT_TRUE(FolderEntries(root_.path()).empty());
}

TEST_F(HttpHelperTest, CancelledDownloadStopsAndLeavesNoPartialFile) {
  std::stop_source stop;
  std::vector<double> reports;
  // The stop is asked for from inside the progress callback, while the transfer is running. The
  // server then falls silent, so the download has to notice the request without waiting for more
  // data, and must end as cancelled, not as stalled.
  EXPECT_THROW(HttpHelper::DownloadFile(server_.Url("/stall"), Dest().string(),
                                        [&](double f) {
                                          reports.push_back(f);
                                          stop.request_stop();
                                        },
                                        stop.get_token()),
               OperationCanceledError);
  // How many reports come before the stop takes effect is left open; there has to be at least one,
  // or the stop was never requested.
  EXPECT_FALSE(reports.empty());
  EXPECT_TRUE(FolderEntries(root_.path()).empty());
}

TEST_F(HttpHelperTest, CertificatesFromAnUntrustedAuthorityAreRefused) {
  HttpsTestServer rogue(true);
  // The route would answer normally, so the certificate is the only reason for a refusal.
  rogue.Server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  rogue.Start();
  EXPECT_THROW(HttpHelper::DownloadFile(rogue.Url("/x"), Dest().string()), HttpRequestError);
  EXPECT_THROW((void)HttpHelper::Client().Get(rogue.Url("/x")), HttpRequestError);
  EXPECT_FALSE(std::filesystem::exists(Dest()));
  // Without the extra CA even the test server's own certificate is not trusted.
  HttpHelper::SetExtraCaFile("");
  EXPECT_THROW((void)HttpHelper::Client().Get(server_.Url("/bytes/1")), HttpRequestError);
}

TEST_F(HttpHelperTest, CompressedRepliesAreDecoded) {
  for (const char* kind : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(kind);
    auto reply = HttpHelper::Client().Get(server_.Url(std::string("/encoded/") + kind));
    EXPECT_EQ(reply.StatusCode, 200);
    EXPECT_EQ(reply.Body, Pattern(50000));
    // A download of an encoded body cannot know its decoded length: one report at the end.
    std::vector<double> reports;
    HttpHelper::DownloadFile(server_.Url(std::string("/encoded/") + kind), Dest().string(),
                             [&](double f) { reports.push_back(f); });
    EXPECT_EQ(ReadFile(Dest()), Pattern(50000));
    EXPECT_EQ(reports, std::vector<double>{1.0});
  }
}

TEST_F(HttpHelperTest, RepliesBeyondTheirLimitFailWithAClearError) {
  const auto get = [&](const std::string& path, std::size_t limit) {
    return HttpHelper::Client().Send(HttpRequest{.Url = server_.Url(path), .MaxBodyBytes = limit});
  };
  // A body of exactly the limit is accepted.
  EXPECT_EQ(get("/bytes/1000", 1000).Body, Pattern(1000));
  // Each body is one byte over its limit. A limit of 0 means that no body is accepted, not that
  // there is no limit, and the encoded bodies are measured by their 50 000 decoded bytes, however
  // small they were on the way.
  const struct {
    std::string path;
    std::size_t limit;
  } over[] = {{"/bytes/1001", 1000}, {"/bytes/1", 0}, {"/chunked", 69999}, {"/encoded/gzip", 49999},
              {"/encoded/br", 49999}, {"/bytes/" + std::to_string(kReplyLimit + 1), kReplyLimit}};
  for (const auto& c : over) {
    SCOPED_TRACE(c.path);
    try {
      (void)get(c.path, c.limit);
      ADD_FAILURE() << "a reply beyond its limit was read";
    } catch (const HttpRequestError& e) {
      EXPECT_EQ(std::string(e.what()), "The reply is larger than the limit of " + std::to_string(c.limit) + " bytes.");
    }
  }
  // The limit counts the decoded body, and a plain Get has the default one.
  EXPECT_EQ(get("/encoded/gzip", 50000).Body, Pattern(50000));
  EXPECT_THROW((void)HttpHelper::Client().Get(server_.Url("/bytes/" + std::to_string(kReplyLimit + 1))), HttpRequestError);
  // The default limit is tested from both sides: one byte more fails in the line above, exactly
  // the limit is read whole.
  EXPECT_EQ(HttpHelper::Client().Get(server_.Url("/bytes/" + std::to_string(kReplyLimit))).Body.size(), kReplyLimit);
}

// Every download to a file has a limit: the size its caller declares, else the setting. A body
// past it stops as soon as it passes, leaves no file and keeps the old one.
TEST_F(HttpHelperTest, DownloadsStopOnceTheirBodyPassesTheLimit) {
  std::ofstream(Dest(), std::ios::binary) << "old";
  // The number in the error has to be the limit that applied: the caller's if given, else the 1
  // 048 576 from the environment. The last case has both, and the caller's 1000 wins.
  const struct {
    std::string path;
    std::optional<std::uint64_t> limit;  // none: the setting, lowered to 1 MiB here
    std::uint64_t shown;
  } over[] = {
      {"/bytes/1001", 1000, 1000},           // a declared length past the limit: refused before the body
      {"/chunked", 69999, 69999},             // no declared length, and one byte too many
      {"/encoded/gzip", 49999, 49999},        // counted decoded
      {"/endless", std::nullopt, 1u << 20},  // runs on forever
      {"/gzip-bomb", std::nullopt, 1u << 20},
      {"/gzip-bomb", 1000, 1000},
  };
  ::setenv("VEXIL_DOWNLOAD_LIMIT_BYTES", "1048576", 1);
  // The variable belongs to the process, so leaving it set would lower the limit for later tests.
  auto unset = [] { ::unsetenv("VEXIL_DOWNLOAD_LIMIT_BYTES"); };
  for (const auto& c : over) {
    SCOPED_TRACE(c.path);
    try {
      HttpHelper::DownloadFile(server_.Url(c.path), Dest().string(), {}, {}, c.limit);
      ADD_FAILURE() << "a body beyond its limit was kept";
    } catch (const HttpReplyTooLargeError& e) {
      EXPECT_EQ(std::string(e.what()), "The download is larger than the limit of " + std::to_string(c.shown) + " bytes.");
    }
    // Checked after each case, as the next one relies on the old file still being there.
    EXPECT_EQ(ReadFile(Dest()), "old");
    EXPECT_EQ(FolderEntries(root_.path()), std::vector<std::string>{"file.bin"});
  }
  // The endless body stopped near the limit, not at a time-out.
  EXPECT_LT(endlessSent_.load(), std::size_t{64} << 20);
  unset();

  // A body of exactly the limit is whole.
  HttpHelper::DownloadFile(server_.Url("/chunked"), Dest().string(), {}, {}, 70000);
  EXPECT_EQ(ReadFile(Dest()).size(), 70000u);
  HttpHelper::DownloadFile(server_.Url("/bytes/1000"), Dest().string(), {}, {}, 1000);
  EXPECT_EQ(ReadFile(Dest()), Pattern(1000));
}

TEST_F(HttpHelperTest, PostSendsOnlyTheCallersHeadersAndReturnsStatusHeadersAndBody) {
  auto reply = HttpHelper::Client().Post(server_.Url("/echo"), "{\"a\":1}", {{"X-Session-Token", "t1"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(reply.StatusCode, 201);
  EXPECT_FALSE(reply.IsSuccess() && reply.StatusCode != 201);
  // Asked for as "date" though sent as "Date": header names are compared without regard to case.
  EXPECT_EQ(reply.Header("date"), "Tue, 15 Dec 2026 03:00:00 GMT");
  EXPECT_NE(reply.Body.find("POST\n"), std::string::npos);
  EXPECT_NE(reply.Body.find("X-Session-Token=t1\n"), std::string::npos);
  EXPECT_NE(reply.Body.find("Content-Type=application/json\n"), std::string::npos);
  // The sent body has 7 characters and the echo puts it last, so it arrived unchanged.
  EXPECT_EQ(reply.Body.substr(reply.Body.size() - 7), "{\"a\":1}");
  // curl adds an Accept header of its own unless told not to.
  EXPECT_EQ(reply.Body.find("Accept="), std::string::npos) << reply.Body;
  EXPECT_EQ(reply.Body.find("User-Agent="), std::string::npos) << reply.Body;

  auto bare = HttpHelper::Client().Post(server_.Url("/echo"), "x");
  // For a post, curl would otherwise declare a form's content type; with no type from the caller,
  // none may be sent.
  EXPECT_EQ(bare.Body.find("Content-Type="), std::string::npos) << bare.Body;

  auto missing = HttpHelper::Client().Get(server_.Url("/status/404"));
  // An error status is an ordinary reply here and throws only when EnsureSuccess is called, unlike
  // in DownloadFile, which throws by itself.
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_THROW(missing.EnsureSuccess(), HttpStatusError);
}

TEST_F(HttpHelperTest, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  // A line break would end the header early and make the rest a header of its own, here X-B. Both
  // places where it can hide are tried: the value first, then the name.
  EXPECT_THROW((void)HttpHelper::Client().Post(server_.Url("/echo"), "x", {{"X-A", "1\r\nX-B: 2"}}), ArgumentError);
  EXPECT_THROW((void)HttpHelper::Client().Post(server_.Url("/echo"), "x", {{"X-A: 1\r\nX-B", "2"}}), ArgumentError);
}

}  // namespace
}  // namespace vexil::shell
