/*
 * Tests the multipart /systemupdate upload end to end. The free functions build form bodies around
 * BOUNDARY. PiecewiseBody feeds a body in fixed-size pieces and can fail at the end, and
 * HandedBody takes its pieces from a channel the test fills. The fixture replaces
 * run_system_update with a recorder, so most tests check the `started` list, the file at
 * /tmp/update.zip and the reply text. The cases cover local and remote callers, password order,
 * malformed forms, the command slot, stalled bodies, routing, and the real update task's result in
 * /summary.
 */
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "kestrom/api/update_task.hpp"
#include "miner_utils/lib/json_records.hpp"

namespace kestrom::api::test {
namespace {

const std::string BOUNDARY = "XbOuNdArY";
// The archive ends with "\r\n--XbOuNd", an incomplete delimiter that file_part then follows with
// the real one. The content check expects it stored byte for byte, so the parser must keep a
// partial match as data. At 777 bytes a piece, the 70012 bytes also span about 91 reads.
const std::string ARCHIVE = std::string(70000, 'z') + "PK\r\n--XbOuNd";

std::string part(std::string_view name, std::string_view content) {
  return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", BOUNDARY, name, content);
}
std::string file_part(std::string_view content) {
  return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"update.zip\"; filename=\"u.zip\"\r\n"
                     "Content-Type: application/zip\r\n\r\n{}\r\n",
                     BOUNDARY, content);
}
// Appends the closing delimiter "--XbOuNdArY--\r\n". Tests that leave out form() send a body that
// never closes.
std::string form(std::string parts) { return parts + "--" + BOUNDARY + "--\r\n"; }

// Lower-case hex, two digits per byte, so a SHA-256 digest is 64 characters. Refusals cuts or
// extends this to test the length rules.
std::string hex_digest(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    hex += fmt::format("{:02x}", b);
  }
  return hex;
}

// A body that arrives in small pieces, and may fail after them as a stalled client does.
class PiecewiseBody final : public BodyReader {
public:
  PiecewiseBody(std::string body, std::size_t piece, bool fail_at_end)
      : body_(std::move(body)), piece_(piece), fail_(fail_at_end) {}
  // Once drained, it returns empty strings, or the timeout error when fail_ is set. The error
  // therefore comes only after every byte has been handed over.
  boost::asio::awaitable<std::expected<std::string, std::string>> next() override {
    if (body_.empty() && fail_) {
      co_return std::unexpected(std::string("request body read timed out"));
    }
    // substr caps at the remaining length, so the last piece may be shorter than piece_.
    std::string piece = body_.substr(0, piece_);
    body_.erase(0, piece.size());
    co_return piece;
  }

private:
  std::string body_;
  std::size_t piece_;
  bool fail_;
};

// A body whose pieces the test hands over one at a time, as a client trickles them.
class HandedBody final : public BodyReader {
public:
  explicit HandedBody(common::Receiver<std::string> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> next() override {
    auto piece = co_await pieces_.recv();
    // When recv yields no value, an empty piece is returned instead.
    co_return piece.value_or("");
  }

private:
  common::Receiver<std::string> pieces_;
};

class UploadTest : public ApiFixture {
protected:
  UploadTest() {
    // Each run is recorded as its archive path, plus " keep" when keep_settings is set. The
    // try_send result on done is ignored.
    ctx.run_system_update = [this](ApiContext, SystemUpdateJob job) -> boost::asio::awaitable<Outcome> {
      started.push_back(job.archive + (job.keep_settings ? " keep" : ""));
      (void)job.done.try_send(true);
      co_return Outcome{};
    };
  }

  // Sends a multipart POST with BOUNDARY in the content type and the body in 777-byte pieces. The
  // default peer is the local address.
  std::string upload(std::string body, std::string_view peer = "127.0.0.1", std::string path = "/systemupdate",
                     bool fail_at_end = false) {
    HttpRequest request{
        .method = "POST", .path = std::move(path), .content_type = "multipart/form-data; boundary=" + BOUNDARY};
    request.body = std::make_shared<PiecewiseBody>(std::move(body), 777, fail_at_end);
    return send(std::move(request), peer).body;
  }
  bool archive_exists() { return std::filesystem::exists(platform::path("/tmp/update.zip")); }
  std::string last_command() {
    const auto summary = miner_utils::lib::read_summary_response(get("/summary"));
    // Reads "none" when the summary has no last command.
    return summary->status.last_command.value_or("none");
  }

  std::vector<std::string> started;
};

TEST_F(UploadTest, LocalUploadWithChecksumAndKeepSettings) {
  std::filesystem::create_directories(platform::path("/tmp"));
  EXPECT_EQ(upload(form(part("keepsettings", "true") + file_part(ARCHIVE) + part("checksum", hex_digest(ARCHIVE)))),
            OK);
  ASSERT_EQ(started.size(), 1U);
  EXPECT_EQ(started[0], platform::path("/tmp/update.zip").string() + " keep");
  std::ifstream file(platform::path("/tmp/update.zip"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), ARCHIVE);
  EXPECT_EQ(last_command(), "update system");
}

// The farm tool on the machine itself needs no password: a wrong one in the form is not checked.
TEST_F(UploadTest, LocalUploadIgnoresAWrongPassword) {
  std::filesystem::create_directories(platform::path("/tmp"));
  EXPECT_EQ(upload(form(part("password", "wrong") + file_part(ARCHIVE))), OK);
  EXPECT_EQ(started.size(), 1U);
}

TEST_F(UploadTest, RemoteUploadNeedsTheRootPassword) {
  std::filesystem::create_directories(platform::path("/tmp"));
  // No password part at all: a remote upload is refused and nothing is written.
  EXPECT_EQ(upload(form(file_part(ARCHIVE)), "10.0.0.9"), failed("Authentication failed"));
  EXPECT_FALSE(archive_exists());
  EXPECT_EQ(upload(form(file_part(ARCHIVE) + part("password", "wrong")), "10.0.0.9"), failed("Authentication failed"));
  EXPECT_FALSE(archive_exists());
  // A wrong password ends the upload before its archive is read: a body that would stall after
  // it is never waited for.
  EXPECT_EQ(upload(part("password", "wrong") + file_part(ARCHIVE), "10.0.0.9", "/systemupdate", true),
            failed("Authentication failed"));
  EXPECT_FALSE(archive_exists());
  EXPECT_TRUE(started.empty());
  // The password the fixture accepts lets a remote upload reach the update task.
  EXPECT_EQ(upload(form(part("password", "secret") + file_part(ARCHIVE)), "10.0.0.9"), OK);
  EXPECT_EQ(started.size(), 1U);
  // The password must come first: an archive before it is refused at once, right one or not.
  EXPECT_EQ(
      upload(form(part("checksum", hex_digest(ARCHIVE)) + file_part(ARCHIVE) + part("password", "secret")), "10.0.0.9"),
      failed("Authentication failed"));
  EXPECT_EQ(started.size(), 1U);
}

// Until its password has passed, a stranger's upload holds nothing: the command slot stays free
// while its body trickles, and a wrong password is refused even while a command runs.
TEST_F(UploadTest, ARemoteUploadTakesTheCommandSlotOnlyAfterItsPassword) {
  std::filesystem::create_directories(platform::path("/tmp"));
  // Capacity 4 holds all three pieces sent below without the test waiting.
  auto [pieces_tx, pieces_rx] = common::channel<std::string>(4);
  HttpRequest request{
      .method = "POST", .path = "/systemupdate", .content_type = "multipart/form-data; boundary=" + BOUNDARY};
  request.body = std::make_shared<HandedBody>(std::move(pieces_rx));
  std::optional<HttpResponse> reply;
  // Named: the coroutine refers to its captures for as long as it runs.
  const auto answer = [&]() -> boost::asio::awaitable<void> {
    reply = co_await handle_request(request, ctx, boost::asio::ip::make_address("10.0.0.9"));
  };
  runner.spawn("trickled upload", answer());
  // The password value is cut after "sec", so the handler is still waiting for the rest of its
  // first part.
  ASSERT_TRUE(pieces_tx.try_send("--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nsec"));
  runner.run_for(std::chrono::milliseconds(20));
  // The guard from try_write is a temporary released at the end of the statement, so the slot is
  // free again for the upload.
  EXPECT_TRUE(ctx.cmd_slot->try_write().has_value());
  // Completes the password as "secret", then sends the archive part.
  ASSERT_TRUE(pieces_tx.try_send("ret\r\n" + file_part(ARCHIVE)));
  ASSERT_TRUE(pieces_tx.try_send("--" + BOUNDARY + "--\r\n"));
  ASSERT_TRUE(runner.run_until([&] { return reply.has_value(); }));
  EXPECT_EQ(reply->body, OK);
  EXPECT_EQ(started.size(), 1U);

  // The slot stays held until the test ends. The replies below show that password checks come
  // before the slot is wanted.
  auto held = std::optional(runner.run(ctx.cmd_slot->write()));
  EXPECT_EQ(upload(form(part("password", "wrong") + file_part(ARCHIVE)), "10.0.0.9"), failed("Authentication failed"));
  // A form with no password and no file still fails authentication rather than reporting a missing
  // param.
  EXPECT_EQ(upload(form(part("keepsettings", "true")), "10.0.0.9"), failed("Authentication failed"));
}

TEST_F(UploadTest, Refusals) {
  std::filesystem::create_directories(platform::path("/tmp"));
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::string digest = hex_digest(ARCHIVE);
  for (const auto &c : {
           // A two-character checksum gets its own error. The 63-character, 65-character (trailing
           // newline) and empty checksums below are each reported as a missing param.
           Case{form(file_part(ARCHIVE) + part("checksum", digest.substr(0, 2))), "Invalid update file checksum"},
           Case{form(file_part(ARCHIVE) + part("checksum", digest.substr(1))), "Missing param"},
           Case{form(file_part(ARCHIVE) + part("checksum", digest + "\n")), "Missing param"},
           Case{form(file_part(ARCHIVE) + part("checksum", "")), "Missing param"},
           Case{form(file_part(ARCHIVE) + part("other", "x")), "Invalid multipart post request"},
           Case{form(file_part(ARCHIVE) + "--" + BOUNDARY + "\r\n\r\nno name\r\n"), "Missing param"},
           Case{form(part("keepsettings", "true")), "Missing param"},
           Case{file_part(ARCHIVE), "multipart: the body ended before the closing boundary"},
       }) {
    // The last 120 bytes of the body identify the failing case in the message.
    EXPECT_EQ(upload(c.body), failed(c.reply)) << c.body.substr(c.body.size() - 120);
    EXPECT_FALSE(archive_exists());
  }
  EXPECT_TRUE(started.empty());
  // A leftover archive from an earlier upload is not installed by one that sends none.
  write_file("/tmp/update.zip", ARCHIVE);
  // Upper-case "TRUE" with no file part still fails as a missing param, and the leftover file does
  // not count as the upload.
  EXPECT_EQ(upload(form(part("keepsettings", "TRUE"))), failed("Missing param"));
  EXPECT_TRUE(started.empty());
}

// Once an update has made the new system bootable, another would move the mark back: every
// upload waits for the reboot, whoever sends it, and a stranger still learns nothing without the
// password.
TEST_F(UploadTest, AfterAnInstalledUpdateUploadsWaitForTheReboot) {
  std::filesystem::create_directories(platform::path("/tmp"));
  // An update task that has installed and reported its end; its reboot is still to come.
  ctx.run_system_update = [this](ApiContext task_ctx, SystemUpdateJob job) -> boost::asio::awaitable<Outcome> {
    started.push_back(job.archive);
    task_ctx.update_installed->store(true);
    (void)job.done.try_send(true);
    co_return Outcome{};
  };
  ASSERT_EQ(upload(form(file_part(ARCHIVE))), OK);
  ASSERT_TRUE(runner.run_until([this] { return !started.empty(); }));
  ASSERT_EQ(started.size(), 1U);
  struct Case {
    std::string name;
    std::string peer;
    std::string body;
    std::string reply;
  };
  for (const auto &c : {
           // A local caller, and a remote one with the password, are both told the command is
           // pending. A remote caller with a wrong password only learns that authentication
           // failed.
           Case{"from the machine", "127.0.0.1", form(file_part("another")), "Last command is still pending"},
           Case{"from a stranger with the password", "10.0.0.9",
                form(part("password", "secret") + file_part("another")), "Last command is still pending"},
           Case{"from a stranger without it", "10.0.0.9", form(part("password", "wrong") + file_part("another")),
                "Authentication failed"},
       }) {
    EXPECT_EQ(upload(c.body, c.peer), failed(c.reply)) << c.name;
  }
  EXPECT_EQ(started.size(), 1U);
  // The installed archive is left to the reboot.
  std::ifstream file(platform::path("/tmp/update.zip"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), ARCHIVE);
}

TEST_F(UploadTest, StalledUploadReleasesTheSlot) {
  std::filesystem::create_directories(platform::path("/tmp"));
  // No closing boundary, then a read error: the reply carries the body's own error text and no
  // archive is left.
  EXPECT_EQ(upload(file_part(ARCHIVE), "127.0.0.1", "/systemupdate", true), failed("request body read timed out"));
  EXPECT_FALSE(archive_exists());
  // A complete upload right after succeeds, so the failed one gave up the command slot.
  EXPECT_EQ(upload(form(file_part(ARCHIVE))), OK);
}

TEST_F(UploadTest, RoutingOfMultipartPosts) {
  // Multipart POSTs to other paths fail naming the lower-cased path. "/SystemUpdate" below
  // succeeds, so the match ignores case.
  EXPECT_EQ(upload(form(part("x", "y")), "127.0.0.1", "/Coin"), failed("/coin"));
  std::filesystem::create_directories(platform::path("/tmp"));
  EXPECT_EQ(upload(form(file_part(ARCHIVE)), "127.0.0.1", "/SystemUpdate"), OK);
  // Not multipart: the POST routes, which have no /systemupdate.
  EXPECT_EQ(post("/systemupdate", R"({"password":""})"), failed("/systemupdate"));
}

TEST_F(UploadTest, UploadWhileACommandRuns) {
  auto [go_tx, go_rx] = common::channel<bool>(1);
  runner.run([this, rx = std::move(go_rx)]() mutable -> boost::asio::awaitable<void> {
    auto slot = co_await ctx.cmd_slot->write();
    // The "tune" command keeps the command slot until go_rx receives. It then signals done and
    // ends.
    start_in_slot(*slot, ctx.executor, "tune", [rx = std::move(rx)](common::Sender<bool> done) mutable {
      return [](common::Receiver<bool> go, common::Sender<bool> done) -> boost::asio::awaitable<Outcome> {
        (void)co_await go.recv();
        (void)done.try_send(true);
        co_return Outcome{};
      }(std::move(rx), std::move(done));
    });
  }());
  // /tmp is created only after this refusal.
  EXPECT_EQ(upload(form(file_part(ARCHIVE))), failed("Last command is still pending"));
  (void)go_tx.try_send(true);
  // The gate closes once the task, which owns the receiver, has finished.
  ASSERT_TRUE(runner.run_until([&gate = go_tx] { return gate.is_closed(); })) << "the command ended";
  std::filesystem::create_directories(platform::path("/tmp"));
  EXPECT_EQ(upload(form(file_part(ARCHIVE))), OK);
}

TEST_F(UploadTest, TheUpdateTaskResultBecomesTheCommandResult) {
  int stops = 0;
  // The real update task runs with a stop hook that counts calls, a second hook that always
  // succeeds, and a zero delay.
  miner_utils::api::UpdateServices services{
      commands, requests,
      [&stops]() -> boost::asio::awaitable<void> {
        ++stops;
        co_return;
      },
      []() -> boost::asio::awaitable<std::expected<void, ApiError>> { co_return std::expected<void, ApiError>(); },
      std::chrono::milliseconds(0)};
  ctx.run_system_update = make_update_task(services);
  std::filesystem::create_directories(platform::path("/tmp"));
  // The upload reply is OK even though the archive is not a zip. The failure appears later as the
  // command result in /summary.
  EXPECT_EQ(upload(form(file_part("not a zip archive"))), OK);
  const std::string failed = R"("Last Command":"update system","Last Command Result":{"Err":)";
  EXPECT_TRUE(runner.run_until([&] { return get("/summary").find(failed) != std::string::npos; })) << get("/summary");
  EXPECT_EQ(stops, 1);
  // After the failure, the stop hook has run once and the archive has been removed.
  EXPECT_FALSE(archive_exists());
}

} // namespace
} // namespace kestrom::api::test
