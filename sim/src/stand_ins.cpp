/*
 * Builds a simulated machine's command environment under a root folder. The constructor links each
 * program of platform::SYSTEM_PROGRAMS that has a script in the commands folder. Board paths are
 * linked under the root at the same path, and other programs in .sim/bin. SIM_ROOT points at the
 * root until destruction. commands wraps a runner so that only linked programs run, by their link
 * path. The other methods read and write state files under .sim: a tab-separated journal, exit
 * statuses, partition boot flags, a read-only marker and resolver texts.
 */
#include "sim/stand_ins.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "platform/path.hpp"

namespace sim {
namespace {

const common::Log commands_log{"sim::commands"};

namespace fs = std::filesystem;

// A program given with a slash is a board path; a bare name lives in .sim/bin.
bool is_board_path(std::string_view program) { return program.find('/') != std::string_view::npos; }

std::optional<std::string> env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Puts a variable back as it was, and removes it if it was unset before.
void restore(const char *name, const std::optional<std::string> &value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

fs::path commands_dir() { return fs::path(SIM_COMMANDS_DIR); }

// Runs each program of the table as its stand-in, by its full path: PATH is never searched.
class StandInCommands final : public platform::SystemCommands {
public:
  StandInCommands(fs::path bin, std::shared_ptr<platform::SystemCommands> runner)
      : bin_(std::move(bin)), runner_(std::move(runner)) {}

  std::expected<platform::CommandResult, platform::Error> run(const platform::Command &command) override {
    const auto resolved = resolve(command.program);
    if (!resolved) {
      commands_log->error("system command {} has no stand-in on the simulated machine: refused",
                          common::debug_quote(command.program));
      // Programs outside the table, or without a script, fail with EPERM and never reach the
      // runner.
      return std::unexpected(platform::os_error({EPERM, std::system_category()}));
    }
    auto confined = command;
    confined.program = resolved->string();
    return runner_->run(confined);
  }

private:
  // The stand-in's place for a program of the table: its link in the stand-ins' folder, or the
  // board path the daemon gave (a link there too).
  [[nodiscard]] std::optional<fs::path> resolve(const std::string &program) const {
    for (const auto entry : platform::SYSTEM_PROGRAMS) {
      const bool board_path = is_board_path(entry);
      // A board entry matches the path platform::path gives for it, and a bare entry matches its
      // own name; entries without a script are skipped.
      if (program != (board_path ? platform::path(entry).string() : entry) || !StandIns::stand_in(entry)) {
        continue;
      }
      // The link's existence is not checked, so after remove a bare name still maps into .sim/bin.
      return board_path ? fs::path(program) : bin_ / entry;
    }
    return std::nullopt;
  }

  fs::path bin_;
  std::shared_ptr<platform::SystemCommands> runner_;
};

} // namespace

StandIns::StandIns(fs::path root) : root_(std::move(root)), state_(root_ / ".sim"), old_sim_root_(env("SIM_ROOT")) {
  // A root kept from an earlier run gets fresh links.
  auto link = [](const fs::path &target, const fs::path &at) {
    fs::create_directories(at.parent_path());
    fs::remove(at);
    fs::create_symlink(target, at);
  };
  for (const auto program : platform::SYSTEM_PROGRAMS) {
    if (const auto script = stand_in(program)) {
      // The leading slash is dropped so that the board path joins under root_; joining an absolute
      // path would replace root_ entirely.
      link(*script, is_board_path(program) ? root_ / program.substr(1) : state_ / "bin" / program);
    }
  }
  ::setenv("SIM_ROOT", root_.c_str(), 1);
}

StandIns::~StandIns() { restore("SIM_ROOT", old_sim_root_); }

std::shared_ptr<platform::SystemCommands> StandIns::commands(std::shared_ptr<platform::SystemCommands> runner) const {
  return std::make_shared<StandInCommands>(state_ / "bin", std::move(runner));
}

std::optional<fs::path> StandIns::stand_in(std::string_view program) {
  // Scripts are matched by file name only, so a board path and a bare name with the same last part
  // share one script.
  auto script = commands_dir() / fs::path(program).filename();
  std::error_code ignored;
  // Any filesystem error counts as having no script.
  return fs::is_regular_file(script, ignored) ? std::optional(std::move(script)) : std::nullopt;
}

std::vector<std::vector<std::string>> StandIns::journal() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(state_ / "journal");
  // Each line is one call, with its words split on tabs; a missing journal gives no calls.
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words;
    std::istringstream fields(line);
    for (std::string word; std::getline(fields, word, '\t');) {
      words.push_back(word);
    }
    calls.push_back(std::move(words));
  }
  return calls;
}

void StandIns::set_exit(std::string_view program, int status) const {
  fs::create_directories(state_ / "exit");
  (void)common::write_file_atomic(state_ / "exit" / program, std::to_string(status));
}

void StandIns::remove(std::string_view program) const {
  std::error_code ignored;
  fs::remove(state_ / "bin" / program, ignored);
}

void StandIns::set_boot_flag(unsigned disk, unsigned part, bool flag) const {
  const auto table = state_ / "gpt" / ("mmcblk" + std::to_string(disk));
  fs::create_directories(table);
  (void)common::write_file_atomic(table / std::to_string(part), flag ? "1\n" : "0\n");
}

std::optional<bool> StandIns::boot_flag(unsigned disk, unsigned part) const {
  const auto text = common::read_file(state_ / "gpt" / ("mmcblk" + std::to_string(disk)) / std::to_string(part));
  if (!text) {
    return std::nullopt;
  }
  // Text starting with '1' is true and anything else false; nullopt means the flag file could not
  // be read.
  return text->starts_with('1');
}

void StandIns::set_table_read_only(unsigned disk) const {
  const auto table = state_ / "gpt" / ("mmcblk" + std::to_string(disk));
  fs::create_directories(table);
  (void)common::write_file_atomic(table / "read-only", "");
}

std::optional<std::string> StandIns::resolver(std::string_view interface) const {
  auto text = common::read_file(state_ / "resolvconf" / interface);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

} // namespace sim
