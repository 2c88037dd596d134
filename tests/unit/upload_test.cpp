/*
 * Tests upload_transfer against a scripted service. Service routes each request by method and path
 * to a replaceable handler, and FakeTransport records every request. UploadFixture wires a client
 * to that transport, files written into its own temporary folder, and surroundings whose sleep and
 * progress calls are recorded and whose clock is faked. Each test builds a fixture, adds files and
 * uploads. It then checks the outcome, the recorded route sequence, the waits between attempts and
 * the drawn progress lines.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <new>
#include <regex>
#include <stdexcept>

#include "upload/upload.h"
#include "support/crypto_refusal.h"
#include "upload_fakes.h"

namespace qel {
namespace {

using testing::FakeTransport;
using testing::SeenRequest;
using testing::TempFolder;
using testing::fake_client;
using testing::no_reply;
using testing::random_text;
using testing::reply;

// A stand-in service: creates transfer 42 (or what `create` answers), accepts chunks, and
// finalises with a transfer whose "url" is fixed. Each route can be overridden.
struct Service {
  // The id 42 is what every expected route "/transfers/42/..." in the tests relies on.
  std::function<HttpOutcome(const SeenRequest&)> create = [](const SeenRequest&) {
    return reply(201, R"({"id":42,"status":"pending"})");
  };
  std::function<HttpOutcome(const SeenRequest&)> chunk = [](const SeenRequest&) {
    return reply(200, R"({"received":1})");
  };
  std::function<HttpOutcome(const SeenRequest&)> finalize = [](const SeenRequest&) {
    return reply(200, R"({"id":42,"status":"active","url":"https://dl.test/t/42"})");
  };
  std::function<HttpOutcome(const SeenRequest&)> other = [](const SeenRequest&) {
    // A different url from finalize's, so a test can tell a link taken from the fetched transfer
    // apart from one taken from finalisation.
    return reply(200, R"({"id":42,"status":"active","url":"https://dl.test/t/42/get"})");
  };

  // Anything that is not the create, a chunk PUT or a finalize goes to `other`, so overriding it
  // scripts both the DELETE and the GET fallback.
  HttpOutcome operator()(const SeenRequest& r) const {
    if (r.method == "POST" && r.path == "/transfers") return create(r);
    if (r.method == "PUT") return chunk(r);
    if (r.method == "POST" && r.path.ends_with("/finalize")) return finalize(r);
    return other(r);
  }
};

// The error text of an upload that failed; marked when an interrupt cancelled it.
std::string failure(const UploadOutcome& outcome) {
  // "(succeeded)" lets an EXPECT_EQ on a failure text show plainly that the upload succeeded.
  if (outcome.ok()) return "(succeeded)";
  return (outcome.error().cancelled ? "(cancelled) " : "") + outcome.error().text;
}

// Members are initialised in declaration order, so `transport` exists before `client` is built
// from it. `mutex` guards `waits` and `drawn`, which worker threads may append to.
struct UploadFixture {
  TempFolder folder;
  std::vector<FileEntry> files;
  std::shared_ptr<FakeTransport> transport;
  ApiClient client;
  std::vector<std::uint64_t> waits;
  std::vector<std::string> drawn;
  std::mutex mutex;
  UploadSurroundings surroundings;

  // The default interrupt; a test may point surroundings.interrupt elsewhere.
  std::atomic<bool> interrupt{false};

  explicit UploadFixture(Service service = {})
      : transport(std::make_shared<FakeTransport>(std::move(service))), client(fake_client(transport)) {
    surroundings.interrupt = &interrupt;
    surroundings.sleep = [this](std::uint64_t s) {
      std::lock_guard l(mutex);
      waits.push_back(s);
    };
    surroundings.progress_sink = [this](std::string_view s) {
      std::lock_guard l(mutex);
      drawn.emplace_back(s);
    };
    // Captured by value into a mutable lambda, so each call advances the copy: the first read
    // gives 1 s, the second 2 s, and so on.
    std::chrono::nanoseconds now{0};
    // Each reading of the clock moves it on by a second, so every advance redraws.
    surroundings.clock = [now]() mutable { return now += std::chrono::seconds(1); };
  }

  void add(const std::string& name, const std::string& bytes) {
    // The same relative text names the file on disk and the entry's name; a test may rename the
    // entry afterwards.
    files.push_back(testing::collected(folder.write(name, bytes), name));
  }

  // Defaults: plain preview_download mode, up to 4 workers, progress hidden.
  UploadOutcome upload(std::string mode = "preview_download", Json options = Json::object(),
                              std::size_t parallel = 4, bool hide = true) {
    UploadOptions o;
    o.mode = std::move(mode);
    o.options = std::move(options);
    o.parallel = parallel;
    o.hide_progress = hide;
    return upload_transfer(client, files, o, surroundings);
  }

  // Requests as "METHOD path" strings in the order they were sent.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : transport->requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST(Upload, CreateBodyIsCompactJsonInKeyOrder) {
  struct Case {
    Json options;
    std::string body;
  };
  // 8388609 bytes is 8 MiB plus one byte, and the expected body counts two chunks for it. Keys are
  // sorted and nothing is spaced, so "expires_at" comes before "files".
  const std::string files = R"("files":[{"chunks":1,"name":"a.txt","size":3},{"chunks":2,"name":"d/b.bin","size":8388609}])";
  const Case cases[] = {
      {Json::object(), "{" + files + R"(,"mode":"preview_only"})"},
      {{{"title", "T"}}, "{" + files + R"(,"mode":"preview_only","title":"T"})"},
      {{{"expires_at", "2030-01-01T23:59:59"}, {"max_downloads", 0}, {"self_destroy", true}},
       R"({"expires_at":"2030-01-01T23:59:59",)" + files +
           R"(,"max_downloads":0,"mode":"preview_only","self_destroy":true})"},
      {{{"mode", "e2ee"}, {"files", "x"}}, "{" + files + R"(,"mode":"preview_only"})"},
  };
  for (const auto& c : cases) {
    UploadFixture fx;
    fx.add("a.txt", "abc");
    fx.add("b.bin", std::string(8388609, 'b'));
    // Only the entry is renamed; the body shows the entry's name, not the file's.
    fx.files[1].name = "d/b.bin";
    ASSERT_TRUE(fx.upload("preview_only", c.options).ok());
    const auto creates = fx.transport->requests("POST");
    ASSERT_FALSE(creates.empty());
    EXPECT_EQ(creates[0].path, "/transfers");
    EXPECT_EQ(creates[0].body.value_or(""), c.body);
  }
}

TEST(Upload, PlainModeLinkIsTheUrlAndChunksGoFileByFile) {
  UploadFixture fx;
  // One byte over a chunk, so file "a" needs two chunks, the second one byte long. With one worker
  // the order is fixed: file 0 chunk 0, chunk 1, then file 1.
  fx.add("a", std::string(CHUNK_SIZE + 1, 'a'));
  fx.add("b", "b");
  auto result = fx.upload("preview_download", Json::object(), 1);
  ASSERT_TRUE(result.ok()) << failure(result);
  EXPECT_EQ(result->link, "https://dl.test/t/42");
  EXPECT_EQ(result->transfer["status"], "active");
  EXPECT_EQ(fx.routes(), (std::vector<std::string>{
                             "POST /transfers", "PUT /transfers/42/files/0/chunks/0",
                             "PUT /transfers/42/files/0/chunks/1",
                             "PUT /transfers/42/files/1/chunks/0", "POST /transfers/42/finalize"}));
  const auto finalize = fx.transport->requests().back();
  // value_or("absent") tells an empty body apart from a request sent without any.
  EXPECT_EQ(finalize.body.value_or("absent"), "") << "finalised with an empty body";
}

TEST(Upload, EndToEndLinkCarriesTheKeyAndNoRequestDoes) {
  Service service;
  // A url that is not a string leaves the link as the key fragment alone.
  service.finalize = [](const SeenRequest&) { return reply(200, R"({"id":42,"url":7})"); };
  UploadFixture fx(service);
  fx.add("a", "secret");
  auto result = fx.upload("e2ee");
  ASSERT_TRUE(result.ok()) << failure(result);
  // "#key=" is 5 characters; 43 unpadded base64url characters hold 32 bytes.
  ASSERT_EQ(result->link.size(), 5u + 43u) << "no url string: the key alone";
  EXPECT_EQ(result->link.substr(0, 5), "#key=");
  const std::string key = result->link.substr(5);
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]{43}"))) << key;
  // The key appears in no path, body or header of any request. The plaintext "secret" appears in
  // no body either, so chunks were sent encrypted.
  for (const auto& r : fx.transport->requests()) {
    EXPECT_EQ(r.path.find(key), std::string::npos);
    EXPECT_EQ(r.body.value_or("").find(key), std::string::npos);
    for (const auto& [n, v] : r.headers) EXPECT_EQ(v.find(key), std::string::npos) << n;
    EXPECT_EQ(r.body.value_or("").find("secret"), std::string::npos) << "plaintext never sent";
  }
}

// A failing cryptography library stops the upload before anything of a file is sent: in
// end-to-end mode before the create (no file key can be derived), otherwise before the
// chunk's PUT (no digest), which is then a worker failure.
TEST(Upload, ACryptoFailureStopsTheUploadBeforeTheFileIsSent) {
  {
    UploadFixture fx;
    fx.add("a", "secret");
    // Declared after the fixture and the file, so the file is written and stat'd with the library
    // intact. The refusal ends before the fixture, so its folder is removed with the library
    // restored.
    test::RefusedSha256 refused;
    const auto result = fx.upload("e2ee");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failure(result), "encryption failed");
    // In end-to-end mode nothing at all is sent, not even the create.
    EXPECT_TRUE(fx.routes().empty());
  }
  {
    UploadFixture fx;
    fx.add("a", "plain");
    test::RefusedSha256 refused;
    const auto result = fx.upload("preview_download", Json::object(), 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failure(result), "hashing failed");
    // In plain mode the create succeeds, the chunk's digest fails in the worker, and the transfer
    // is deleted as after any worker failure.
    EXPECT_EQ(fx.routes(), (std::vector<std::string>{"POST /transfers", "DELETE /transfers/42"}));
  }
}

// A transport failure is tried once. 503 gets six attempts with five waits doubling from 2 to 32.
// A JSON error body supplies "message (code, HTTP status)", while the HTML one gets the generic
// text with code http_error. 404 is not retried. 429 with Retry-After 0 is retried six times and
// the case expects no sleep call.
TEST(Upload, CreateRetriesOnlyWithAReply) {
  struct Case {
    const char* what;
    std::function<HttpOutcome(const SeenRequest&)> create;
    std::size_t attempts;
    std::vector<std::uint64_t> waits;
    std::string error;
  };
  const Case cases[] = {
      {"no reply", [](const SeenRequest&) { return no_reply(); }, 1, {},
       "Network error: connection refused"},
      {"503", [](const SeenRequest&) { return reply(503, "<html>"); }, 6, {2, 4, 8, 16, 32},
       "The server answered with HTTP 503. (http_error, HTTP 503)"},
      {"404", [](const SeenRequest&) { return reply(404, R"({"error":{"code":"nope","message":"No."}})"); },
       1, {}, "No. (nope, HTTP 404)"},
      {"429", [](const SeenRequest&) { return reply(429, "", {{"Retry-After", "0"}}); }, 6, {},
       "The server answered with HTTP 429. (http_error, HTTP 429)"},
  };
  for (const auto& c : cases) {
    Service service;
    service.create = c.create;
    UploadFixture fx(service);
    fx.add("a", "a");
    auto result = fx.upload("e2ee");
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(failure(result), c.error) << c.what;
    EXPECT_EQ(fx.transport->requests().size(), c.attempts) << c.what;
    EXPECT_EQ(fx.waits, c.waits) << c.what;
  }
}

// 0 and both ends of the signed 64-bit range are accepted and show up verbatim in the finalize
// path. A missing id, a string, 5.0, the maximum plus one and an array all stop the upload after
// the create, with no DELETE since there is no usable id.
TEST(Upload, TransferIdMustBeASigned64BitInteger) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":0})", "/transfers/0/finalize"},
      {R"({"id":-9223372036854775808})", "/transfers/-9223372036854775808/finalize"},
      {R"({"id":9223372036854775807})", "/transfers/9223372036854775807/finalize"},
      {R"({"status":"pending"})", nullptr},
      {R"({"id":"5"})", nullptr},
      {R"({"id":5.0})", nullptr},
      {R"({"id":9223372036854775808})", nullptr},
      {R"([5])", nullptr},
  };
  for (const auto& [body, finalize] : cases) {
    Service service;
    const std::string reply_body = body;
    service.create = [reply_body](const SeenRequest&) { return reply(201, reply_body); };
    UploadFixture fx(service);
    fx.add("a", "a");
    auto result = fx.upload();
    if (finalize) {
      ASSERT_TRUE(result.ok()) << body;
      EXPECT_EQ(fx.routes().back(), std::string("POST ") + finalize);
    } else {
      ASSERT_FALSE(result.ok()) << body;
      EXPECT_EQ(failure(result), "unexpected response from the server");
      EXPECT_EQ(fx.routes(), std::vector<std::string>{"POST /transfers"}) << body;
    }
  }
}

TEST(Upload, WorkerFailureDeletesOnceAndNeverFinalises) {
  // The expected routes are the same whether the DELETE succeeds or fails, so a failing deletion
  // is neither retried nor allowed to replace the chunk's error.
  for (bool delete_fails : {false, true}) {
    Service service;
    service.chunk = [](const SeenRequest& r) {
      // Only file 1 ("b") is refused, with 413; with one worker file 2 is never sent.
      if (r.path.find("/files/1/") == std::string::npos) return reply(200, "{}");
      return reply(413, R"({"error":{"code":"too_large","message":"Too large."}})");
    };
    service.other = [delete_fails](const SeenRequest&) {
      return delete_fails ? no_reply() : reply(200, R"({"deleted":true})");
    };
    UploadFixture fx(service);
    fx.add("a", "a");
    fx.add("b", "b");
    fx.add("c", "c");
    auto result = fx.upload("e2ee", Json::object(), 1, /*hide=*/false);
    ASSERT_FALSE(result.ok());
    // The worker's error is prefixed with the name of the file it failed on.
    EXPECT_EQ(failure(result), "b: Too large. (too_large, HTTP 413)");
    EXPECT_EQ(fx.routes(), (std::vector<std::string>{"POST /transfers",
                                                     "PUT /transfers/42/files/0/chunks/0",
                                                     "PUT /transfers/42/files/1/chunks/0",
                                                     "DELETE /transfers/42"}));
    // One draw after file 0's accepted chunk, then the erase line (carriage return and erase to
    // end of line).
    ASSERT_EQ(fx.drawn.size(), 2u);
    EXPECT_EQ(fx.drawn.back(), "\r\x1B[K") << "the bar is cleared on failure too";
  }
}

TEST(Upload, AWorkerThatThrowsFailsTheUploadAndTheTransferIsDeleted) {
  // Whatever is thrown inside a worker (here by the transport, on the second file's chunk)
  // stays there: the upload fails with a text for it and deletes the transfer, as after any
  // worker failure, instead of the program ending with the transfer left behind.
  struct Case {
    // Each case throws one kind of object: std::bad_alloc, a std::runtime_error whose what()
    // becomes the text, and an int that maps to a generic text.
    std::function<void()> raise;
    std::string error;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("the disk is on fire"); }, "the disk is on fire"},
      {[] { throw 7; }, "unexpected failure"},
  };
  for (const Case& c : cases) {
    Service service;
    // `c` is captured by reference; it outlives the fixture, which is destroyed within the same
    // loop iteration.
    service.chunk = [&c](const SeenRequest& r) {
      if (r.path.find("/files/1/") != std::string::npos) c.raise();
      return reply(200, "{}");
    };
    UploadFixture fx(service);
    fx.add("a", "a");
    fx.add("b", "b");
    fx.add("c", "c");
    auto result = fx.upload("e2ee", Json::object(), 1, /*hide=*/false);
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(failure(result), c.error);
    EXPECT_EQ(fx.routes(), (std::vector<std::string>{"POST /transfers",
                                                     "PUT /transfers/42/files/0/chunks/0",
                                                     "PUT /transfers/42/files/1/chunks/0",
                                                     "DELETE /transfers/42"}))
        << c.error;
    ASSERT_FALSE(fx.drawn.empty());
    EXPECT_EQ(fx.drawn.back(), "\r\x1B[K") << "the bar is cleared";
  }
}

// Every chunk is refused for good; the interrupt comes while the transfer is being deleted,
// whose outcome is then `deletion`.
void refuse_chunks_then_interrupt_the_deletion(Service& s, std::atomic<bool>& interrupt,
                                               HttpOutcome deletion) {
  // Every chunk gets a 400, which is not retried, so the first refused chunk leads straight to the
  // deletion.
  s.chunk = [](const SeenRequest&) {
    return reply(400, R"({"error":{"code":"bad","message":"Bad."}})");
  };
  // `other` receives the DELETE. It raises the interrupt from inside the deletion exchange and
  // then returns the scripted outcome, which is copied into the handler.
  s.other = [&interrupt, deletion](const SeenRequest&) {
    interrupt = true;
    return deletion;
  };
}

TEST(Upload, AnInterruptCancelsTheUploadAndDeletesTheTransfer) {
  // Each case raises the interrupt at one point of the upload, the way the person's Ctrl-C
  // would arrive there; an exchange it ends fails without a reply, as an aborted one does.
  const std::string deleted = "Upload cancelled; the transfer was deleted.";
  // With one worker all three files are sent, then finalize; after an interrupt there, the
  // transfer is deleted.
  const std::vector<std::string> all_chunks_then_delete = {
      "POST /transfers", "PUT /transfers/42/files/0/chunks/0", "PUT /transfers/42/files/1/chunks/0",
      "PUT /transfers/42/files/2/chunks/0", "POST /transfers/42/finalize", "DELETE /transfers/42"};
  const std::vector<std::string> refused_chunk_then_delete = {
      "POST /transfers", "PUT /transfers/42/files/0/chunks/0", "DELETE /transfers/42"};
  struct Case {
    std::string what;
    std::function<void(Service&, std::atomic<bool>&)> script;
    std::vector<std::string> routes;
    std::string line;
  };
  const Case cases[] = {
      {"during a chunk: no further chunk and no finalisation",
       [](Service& s, std::atomic<bool>& interrupt) {
         // File 0's chunk succeeds; file 1's raises the interrupt and gets no reply, as an aborted
         // exchange would.
         s.chunk = [&interrupt](const SeenRequest& r) {
           if (r.path.find("/files/1/") == std::string::npos) return reply(200, "{}");
           interrupt = true;
           return no_reply();
         };
       },
       {"POST /transfers", "PUT /transfers/42/files/0/chunks/0",
        "PUT /transfers/42/files/1/chunks/0", "DELETE /transfers/42"},
       deleted},
      {"while a chunk waits for its next attempt",
       [](Service& s, std::atomic<bool>&) {
         // Every chunk gets a 503, so the upload waits before a second attempt; the fixture's
         // sleep raises the interrupt there and no second PUT follows.
         s.chunk = [](const SeenRequest&) { return reply(503, ""); };
       },
       {"POST /transfers", "PUT /transfers/42/files/0/chunks/0", "DELETE /transfers/42"},
       deleted},
      {"during the create, which is given time to finish so that its transfer can be deleted",
       [](Service& s, std::atomic<bool>& interrupt) {
         // The create succeeds while interrupted, so its transfer 42 exists and is deleted.
         s.create = [&interrupt](const SeenRequest&) {
           interrupt = true;
           return reply(201, R"({"id":42})");
         };
       },
       {"POST /transfers", "DELETE /transfers/42"},
       deleted},
      {"during a create that the service refuses: nothing to delete, no retry",
       [](Service& s, std::atomic<bool>& interrupt) {
         // A refused create leaves no transfer, and the interrupt stops its retry: only one POST.
         s.create = [&interrupt](const SeenRequest&) {
           interrupt = true;
           return reply(503, "");
         };
       },
       {"POST /transfers"},
       "Upload cancelled."},
      {"during a create whose reply does not come in time: the transfer may exist",
       [](Service& s, std::atomic<bool>& interrupt) {
         // Without a reply no id is known, so nothing can be deleted and the text says a transfer
         // may exist.
         s.create = [&interrupt](const SeenRequest&) {
           interrupt = true;
           return no_reply();
         };
       },
       {"POST /transfers"},
       "Upload cancelled, but a transfer may have been made and could not be deleted: "
       "Network error: connection refused"},
      {"during the deletion that follows a refused chunk: the upload ends as cancelled",
       [](Service& s, std::atomic<bool>& interrupt) {
         refuse_chunks_then_interrupt_the_deletion(s, interrupt, reply(200, "{}"));
       },
       refused_chunk_then_delete,
       deleted},
      {"when that deletion does not finish in time",
       [](Service& s, std::atomic<bool>& interrupt) {
         refuse_chunks_then_interrupt_the_deletion(s, interrupt, no_reply());
       },
       refused_chunk_then_delete,
       "Upload cancelled, but transfer #42 could not be deleted: Network error: connection "
       "refused"},
      {"during the finalisation",
       [](Service& s, std::atomic<bool>& interrupt) {
         s.finalize = [&interrupt](const SeenRequest&) {
           interrupt = true;
           return no_reply();
         };
       },
       all_chunks_then_delete,
       deleted},
      {"when the deletion fails: said so, and not retried",
       [](Service& s, std::atomic<bool>& interrupt) {
         s.finalize = [&interrupt](const SeenRequest&) {
           interrupt = true;
           return reply(200, "{}");
         };
         // The DELETE gets a 503 and is tried once, and its error text is reported.
         s.other = [](const SeenRequest&) {
           return reply(503, R"({"error":{"code":"busy","message":"Busy."}})");
         };
       },
       all_chunks_then_delete,
       "Upload cancelled, but transfer #42 could not be deleted: Busy. (busy, HTTP 503)"},
  };
  for (const Case& c : cases) {
    // Declared before the service and the fixture, so it outlives the handlers that captured it by
    // reference.
    std::atomic<bool> interrupt{false};
    Service service;
    c.script(service, interrupt);
    UploadFixture fx(service);
    // The fixture's own flag is replaced by the one the scripted handlers raise.
    fx.surroundings.interrupt = &interrupt;
    // A wait between attempts is where the interrupt of the waiting case arrives.
    fx.surroundings.sleep = [&](std::uint64_t) { interrupt = true; };
    fx.add("a", "a");
    fx.add("b", "b");
    fx.add("c", "c");
    auto result = fx.upload("e2ee", Json::object(), 1, /*hide=*/false);
    EXPECT_EQ(failure(result), "(cancelled) " + c.line) << c.what;
    EXPECT_EQ(fx.routes(), c.routes) << c.what;
    for (const SeenRequest& r : fx.transport->requests()) {
      // Every request, the DELETE included, carries the interrupt flag.
      EXPECT_EQ(r.cancel, &interrupt) << c.what << ": the interrupt reaches " << r.path;
      // Chunk PUTs and finalize end as soon as the interrupt comes. The create, DELETE and GET are
      // given 3000 ms to finish, so an interrupted create still returns its id for deletion.
      if (r.method == "PUT" || r.path.ends_with("/finalize")) {
        EXPECT_EQ(r.cancel_grace, std::nullopt) << c.what << ": the interrupt ends " << r.path;
      } else {
        EXPECT_EQ(r.cancel_grace, std::chrono::milliseconds(3000))
            << c.what << ": " << r.method << " " << r.path << " is given time to finish";
      }
    }
    // Some cases stop before anything is drawn; when something was, the last draw must be the
    // erase.
    if (!fx.drawn.empty()) {
      EXPECT_EQ(fx.drawn.back(), "\r\x1B[K") << c.what << ": the bar is erased";
    }
  }
}

TEST(Upload, FinalisationRetriesAndFallsBackToTheTransfer) {
  {
    std::atomic<int> drops{2};
    Service service;
    auto ok = service.finalize;
    // `drops-- > 0` is true for 2 and 1 and false at 0, so two attempts get no reply and the third
    // reaches the default finalize copied into `ok`.
    service.finalize = [&, ok](const SeenRequest& r) { return drops-- > 0 ? no_reply() : ok(r); };
    UploadFixture fx(service);
    fx.add("a", "a");
    auto result = fx.upload();
    ASSERT_TRUE(result.ok()) << failure(result);
    EXPECT_EQ(fx.transport->requests("POST").size(), 4u) << "create and three finalise attempts";
    // Two waits, 2 then 4, between three finalize attempts.
    EXPECT_EQ(fx.waits, (std::vector<std::uint64_t>{2, 4}));
  }
  {
    Service service;
    service.finalize = [](const SeenRequest&) {
      return reply(409, R"({"error":{"code":"transfer_not_pending","message":"Not pending."}})");
    };
    UploadFixture fx(service);
    fx.add("a", "a");
    auto result = fx.upload();
    ASSERT_TRUE(result.ok()) << failure(result);
    // After a 409 the link comes from the GET of the transfer, whose url is `other`'s.
    EXPECT_EQ(result->link, "https://dl.test/t/42/get");
    EXPECT_EQ(fx.routes().back(), "GET /transfers/42");
    EXPECT_EQ(fx.transport->requests("POST").size(), 2u) << "409 is not retried";
  }
  {
    Service service;
    service.finalize = [](const SeenRequest&) {
      return reply(409, R"({"error":{"code":"transfer_not_pending","message":"Not pending."}})");
    };
    // The GET fallback fails with 404; the upload fails with its error and no DELETE follows.
    service.other = [](const SeenRequest&) { return reply(404, R"({"error":{"code":"gone","message":"Gone."}})"); };
    UploadFixture fx(service);
    fx.add("a", "a");
    auto result = fx.upload();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failure(result), "Gone. (gone, HTTP 404)");
    EXPECT_TRUE(fx.transport->requests("DELETE").empty());
  }
  {
    Service service;
    service.finalize = [](const SeenRequest&) {
      return reply(400, R"({"error":{"code":"incomplete","message":"Chunks missing."}})");
    };
    UploadFixture fx(service);
    fx.add("a", "a");
    auto result = fx.upload();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(failure(result), "Chunks missing. (incomplete, HTTP 400)");
    // A 400 is final: no retry, no fallback and no deletion after the finalize.
    EXPECT_EQ(fx.routes().back(), "POST /transfers/42/finalize");
  }
}

TEST(Upload, ProgressIsHiddenOnRequestAndErasedAtTheEnd) {
  for (bool hide : {true, false}) {
    UploadFixture fx;
    fx.add("a", random_text(3000, 1));
    fx.add("b", random_text(1000, 2));
    ASSERT_TRUE(fx.upload("e2ee", Json::object(), 1, hide).ok());
    if (hide) {
      EXPECT_TRUE(fx.drawn.empty());
      continue;
    }
    ASSERT_EQ(fx.drawn.size(), 3u) << "one draw per accepted chunk here, then the erase";
    // 3000 bytes is 2.93 KiB and the total 4000 bytes is 3.91 KiB, so the first draw follows file
    // a's chunk and the second file b's.
    EXPECT_NE(fx.drawn[0].find(" 2.93 KiB/3.91 KiB "), std::string::npos) << fx.drawn[0];
    EXPECT_NE(fx.drawn[1].find(" 3.91 KiB/3.91 KiB "), std::string::npos) << fx.drawn[1];
    EXPECT_EQ(fx.drawn[2], "\r\x1B[K");
  }
}

TEST(Upload, WorkerCountIsBounded) {
  // The first chunk requests wait until `expected` of them are in flight at once, so the
  // upload only gets through quickly when that many workers run side by side.
  for (const auto& [parallel, expected] :
       std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {3, 3}, {100, 8}}) {
    std::mutex m;
    std::condition_variable cv;
    std::size_t in_flight = 0, most = 0;
    bool all_arrived = false;
    Service service;
    const std::size_t target = expected;
    // Holds each chunk until `target` are in flight at once. After that `all_arrived` stays set,
    // so later chunks pass at once. The 20 s bound lets a run with fewer workers end, slowly, with
    // `most` below target.
    service.chunk = [&, target](const SeenRequest&) {
      std::unique_lock l(m);
      most = std::max(most, ++in_flight);
      if (in_flight == target) all_arrived = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(20), [&] { return all_arrived; });
      --in_flight;
      return reply(200, "{}");
    };
    UploadFixture fx(service);
    // 2 × expected + 1 one-chunk files, more than the workers can take in one round.
    for (std::size_t i = 0; i < 2 * expected + 1; ++i) fx.add("f" + std::to_string(i), "x");
    ASSERT_TRUE(fx.upload("preview_download", Json::object(), parallel).ok());
    EXPECT_EQ(most, expected) << parallel;
  }
}

TEST(Upload, FewerJobsThanWorkers) {
  UploadFixture fx;
  fx.add("a", std::string(3, 'a'));
  // Eight workers for one 3-byte file: exactly one PUT, and the idle workers send nothing.
  auto result = fx.upload("e2ee", Json::object(), 8);
  ASSERT_TRUE(result.ok()) << failure(result);
  EXPECT_EQ(fx.transport->requests("PUT").size(), 1u);
}

}  // namespace
}  // namespace qel
