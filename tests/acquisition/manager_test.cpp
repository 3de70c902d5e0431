/*
 * Tests starting and restarting acquisition: a YAML profile goes through start_acquisition_from or
 * restart_acquisition, and the tests then look at the Runtime's task list, index, buffers, period
 * and printed log. Readings come from the internal generator or from a FakeSensor on the same
 * io_context, so apart from one reader thread the work happens on the test's thread. A restart
 * stops the tasks of the previous one before it starts its own, so tests copy the old task list
 * first and check its finished flags afterwards. Failed restarts surface as exceptions, and the
 * state they leave behind is checked as well.
 */
#include "acquisition/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "fake_sensor.hpp"
#include "ground/config.hpp"
#include "loop_fixture.hpp"
#include "recording/tabular_logger.hpp"
#include "tests/support/support.hpp"

namespace k418::test {
namespace {

using ::testing::HasSubstr;

Doc yaml(const std::string& text) { return config::parse_yaml(text); }

class ManagerTest : public LoopTest {
  protected:
    // Runs the loop until the restart is complete and returns the period in effect, which need not
    // be the one in the profile. An exception from the restart comes out here, as EXPECT_THROW
    // needs.
    double restart(const Doc& profile, const std::string& serial_mode = "raw_tcp") {
        return run_co(
            start_acquisition_from(*rt, profile, "./log", serial_mode, noop_modbus_writer));
    }
    std::vector<std::string> index_names() {
        std::vector<std::string> out;
        for (auto& [name, task] : rt->sensor_index) out.push_back(name);
        return out;
    }
    // True for an empty list too, so it proves something only when the list is known to hold
    // tasks; CallsNeverOverlap checks the size of first_tasks beforehand.
    static bool all_finished(const std::vector<RunningTask>& tasks) {
        for (auto& t : tasks)
            if (!*t.finished) return false;
        return true;
    }
};

TEST_F(ManagerTest, FallbackSensorsInSimOnlyNothingGeneratedInReal) {
    // The mode decides about the fallback: the call below passes raw_tcp, yet the log must show
    // serial_mode=sim.
    rt->mode = "sim";
    EXPECT_EQ(restart(yaml("serial: {sensors: []}\n"), "raw_tcp"), 10.0);
    EXPECT_THAT(log(),
                HasSubstr("[acq] profile provided 0 sensors before fallback: []\n"
                          "[acq] WARNING: profile has no sensors; will fallback to SIM defaults if "
                          "in sim mode\n[acq] Fallback: SIM mode with INTERNAL generator -> "
                          "[('sensor1', 'sim:0'), ('sensor2', 'sim:0'), ('sensor3', 'sim:0')]\n"
                          "[acq] sensors_cfg after fallback: ['sensor1', 'sensor2', 'sensor3'] "
                          "(serial_mode=sim)\n[acq] starting with serial_mode=sim, 3 sensors, "
                          "period=10.0s\n[acq] started tasks for: ['sensor1', 'sensor2', "
                          "'sensor3']\n"));
    EXPECT_EQ(index_names(), (std::vector<std::string>{"sensor1", "sensor2", "sensor3"}));
    ASSERT_EQ(rt->sensor_tasks.size(), 3u);
    for (auto& [name, task] : rt->sensor_index) {
        EXPECT_EQ(task->fmt, "SIM");
        EXPECT_EQ(task->mode, "sim");
        EXPECT_STREQ(task->source(), "generator");
        EXPECT_EQ(*rt->sensor_addr.find(name), "sim:0");
        // Index and buffer map must point to one and the same buffer; a separate copy would stay
        // empty while the task fills its own.
        EXPECT_EQ(*rt->buffers->find(name), task->buffer);
    }
    // The tasks run: each generates its first reading at once.
    ASSERT_TRUE(run_until([&] {
        // The default limit of 5 s is shorter than the 10 s period, so this passes only if the
        // first reading does not wait for a period to elapse.
        for (auto& [name, task] : rt->sensor_index)
            if (task->buffer->empty()) return false;
        return true;
    }));

    // An empty real profile runs no sensor: nothing is generated, published
    // or recorded as a real measurement.
    TempDir dir;
    // The logger starts with one column, so an empty sensors_order after the restart shows that
    // the restart replaced the list.
    rt->tab_logger = std::make_unique<TabularLogger>(*rt, dir.path.string(), rt->tz,
                                                     std::vector<std::string>{"sensor1"});
    rt->mode = "real";
    const std::size_t published = points().size();
    restart(yaml("serial: {sensors: []}\n"));
    EXPECT_THAT(log(), HasSubstr("[acq] real profile has no sensors: no sensor started\n"
                                 "[acq] starting with serial_mode=raw_tcp, 0 sensors"));
    EXPECT_TRUE(rt->sensor_tasks.empty());
    EXPECT_EQ(index_names(), std::vector<std::string>{});
    EXPECT_TRUE(rt->tab_logger->sensors_order.empty());
    run_for(0.1);
    EXPECT_EQ(points().size(), published);
}

// Entries of the file that cannot be started keep their card and (with a
// usable name) their columns, their reason as last_error; the others run.
TEST_F(ManagerTest, EntriesThatCannotStartShowWhyAndRecordNothing) {
    TempDir dir;
    rt->tab_logger = std::make_unique<TabularLogger>(*rt, dir.path.string(), rt->tz,
                                                     std::vector<std::string>{"a"});
    FakeSensor fake(io, [](int) { return std::optional<Reply>(Reply{"$1,2,3,S\r\n"}); });
    // The entries cover a usable address with a padded, lower-case format, an address without a
    // port, an empty one, an unknown and a missing format, a generator without a format, and a
    // refused name.
    const std::string profile =
        "sampling: {period_s: 0.05}\nserial: {sensors: [\n"
        "  {name: ok, address: '" +
        fake.address() +
        "', format: ' sim '},\n"
        "  {name: noport, address: '192.168.1.50', format: XDR},\n"
        "  {name: empty, address: '', format: XDR},\n"
        "  {name: fmt, address: '" +
        fake.address() +
        "', format: K418},\n"
        "  {name: nofmt, address: '" +
        fake.address() +
        "'},\n"
        "  {name: gen, address: 'sim:0'},\n"
        "  {name: '=HYPERLINK(1)', address: 'sim:0', format: SIM}]}\n";
    struct Expect {
        const char* name;
        const char* source;  // nullptr: not started
        const char* error;
    };
    // Outcomes in real mode; the loop below derives those of sim mode. An error text may be just
    // the start of the message, since it is matched as a substring.
    const std::vector<Expect> real = {
        {"ok", "tcp", nullptr},
        {"noport", nullptr, "adresse sans port : 192.168.1.50 (attendu hôte:port)"},
        {"empty", nullptr, "adresse vide (attendu hôte:port)"},
        {"fmt", nullptr, "format inconnu : K418 (attendu SIM, XDR, TCM)"},
        {"nofmt", nullptr, "format absent (attendu SIM, XDR, TCM)"},
        {"gen", "generator", nullptr},
        {"=HYPERLINK(1)", nullptr, "nom de capteur refusé (commence par « = ») : "},
    };
    // Real must come first: points() also returns those of the earlier pass, and noport and empty
    // publish in sim mode, which the check of the real pass does not accept.
    for (const std::string mode : {"real", "sim"}) {
        SCOPED_TRACE(mode);
        rt->mode = mode;
        restart(yaml(profile));
        ASSERT_EQ(rt->sensor_index.size(), real.size());
        for (const auto& e : real) {
            SCOPED_TRACE(e.name);
            const SensorTask& t = **rt->sensor_index.find(e.name);
            // The sim profile keeps the generator rule for addresses without a port.
            const bool address_refusal = e.error && std::string(e.error).rfind("adresse", 0) == 0;
            // For noport the table's nullptr becomes generator in sim mode, and its expected error
            // is dropped below. The error of fmt does not begin with adresse, so that entry stays
            // refused in both modes.
            const char* source = mode == "sim" && address_refusal ? "generator" : e.source;
            // A local address of the sim profile is the simulator's.
            if (mode == "sim" && source && std::string_view(source) == "tcp") source = "simulator";
            const char* error = mode == "sim" && address_refusal ? nullptr : e.error;
            if (source)
                EXPECT_STREQ(t.source(), source);
            else
                EXPECT_EQ(t.source(), nullptr);
            if (error) {
                ASSERT_TRUE(t.last_error);
                EXPECT_THAT(*t.last_error, HasSubstr(error));
                EXPECT_FALSE(t.running);
            } else {
                EXPECT_FALSE(t.not_started);
            }
        }
        EXPECT_EQ(rt->sensor_index.find("ok")->get()->fmt, "SIM");   // any letter case
        EXPECT_EQ(rt->sensor_index.find("gen")->get()->fmt, "SIM");  // the generator's own
        // Every usable name heads its columns; the rows give -999 for the others.
        EXPECT_EQ(rt->tab_logger->sensors_order,
                  (std::vector<std::string>{"ok", "noport", "empty", "fmt", "nofmt", "gen"}));
        // Both started sources must deliver before the idle ones are checked, so that an empty
        // buffer below means more than a loop that has not run yet.
        ASSERT_TRUE(run_until([&] {
            return !rt->sensor_index.find("ok")->get()->buffer->empty() &&
                   !rt->sensor_index.find("gen")->get()->buffer->empty();
        }));
        run_for(0.2);
        // noport and empty are left out, because the generator feeds them in sim mode.
        for (const char* idle : {"fmt", "nofmt", "=HYPERLINK(1)"})
            EXPECT_TRUE(rt->sensor_index.find(idle)->get()->buffer->empty()) << idle;
        for (const auto& p : points())
            EXPECT_TRUE(p["sensor"] == "ok" || p["sensor"] == "gen" ||
                        (mode == "sim" && (p["sensor"] == "noport" || p["sensor"] == "empty")))
                << p.dump();
    }
    // log() holds the output of both passes; this warning belongs to the real one, as noport
    // starts in sim mode.
    EXPECT_THAT(log(),
                HasSubstr("[acq] WARNING: sensor ['noport'] not started: adresse sans port"));
}

// The configurations the operator copies: the shipped file and every YAML
// example of the documentation start every sensor they list.
TEST_F(ManagerTest, ShippedAndDocumentedConfigurationsStartEverySensor) {
    namespace fs = std::filesystem;
    const fs::path src(K418_SOURCE_DIR);
    std::vector<std::pair<std::string, std::string>> docs = {
        {"config.yaml", read_text(src / "config.yaml")}};
    // Looks directly in the two folders, not in their subfolders.
    for (const fs::path& folder : {src, src / "docs"})
        for (const auto& f : fs::directory_iterator(folder)) {
            if (f.path().extension() != ".md") continue;
            const std::string text = read_text(f.path());
            for (auto at = text.find("```yaml\n"); at != std::string::npos;
                 at = text.find("```yaml\n", at + 1)) {
                // The opening fence with its newline is 8 characters: found at 100, the body
                // starts at 108, and a closing fence at 150 gives 42 characters.
                const auto body = at + 8;
                docs.emplace_back(f.path().filename().string() + ":" + std::to_string(body),
                                  text.substr(body, text.find("```", body) - body));
            }
        }
    ASSERT_GE(docs.size(), 2u);  // the file and the worked example at least
    for (const auto& [where, text] : docs) {
        SCOPED_TRACE(where);
        const Doc doc = yaml(text);
        for (const std::string mode : {"sim", "real"}) {
            // A document with profiles is tried only in the modes it defines; one without is tried
            // in both.
            if (config::has_profiles(doc) && !doc["profiles"].contains(mode)) continue;
            rt->mode = mode;
            restart(config::resolve_profile(doc, mode),
                    config::configured_serial_mode(doc, config::resolve_profile(doc, mode)));
            // The reason is dereferenced only when the check fails, and then it is set.
            for (const auto& [name, task] : rt->sensor_index)
                EXPECT_FALSE(task->not_started)
                    << mode << " " << name << ": " << *task->not_started;
        }
    }
}

TEST_F(ManagerTest, RestartWithANewPeriod) {
    TempDir dir;
    rt->tab_logger = std::make_unique<TabularLogger>(*rt, dir.path.string(), rt->tz,
                                                     std::vector<std::string>{"a", "b"});
    EXPECT_EQ(restart(yaml(R"(
sampling: {period_s: 1}
serial: {sensors: [{name: a, address: "sim:0", format: SIM}, {name: b, address: "sim:0"}]}
)")),
              1.0);
    // The copies share their finished flags with the originals, so they still tell the end of
    // tasks that the restart removes from the Runtime.
    auto old_tasks = rt->sensor_tasks;
    auto old_a = *rt->buffers->find("a");
    // The capacity matches a day of points: 86400 s / 1 s = 86400 here, and 86400 / 0.5 = 172800
    // after the next restart.
    EXPECT_EQ(old_a->capacity(), 86400u);
    EXPECT_EQ(rt->sensor_index.find("b")->get()->fmt, "SIM");  // the generator's format
    ASSERT_TRUE(run_until([&] { return !old_a->empty(); }));

    EXPECT_EQ(restart(yaml(R"(
sampling: {period_s: 0.5}
serial: {sensors: [{name: a, address: "sim:0", format: SIM}]}
)")),
              0.5);
    EXPECT_TRUE(all_finished(old_tasks));
    EXPECT_EQ(rt->period_s, 0.5);
    EXPECT_EQ(rt->tab_logger->min_period_s, 0.5);
    auto new_a = *rt->buffers->find("a");
    EXPECT_NE(new_a, old_a);
    EXPECT_EQ(new_a->capacity(), 172800u);
    EXPECT_EQ(rt->buffers->size(), 1u);
    EXPECT_EQ(rt->sensor_tasks.size(), 1u);
    EXPECT_EQ(index_names(), (std::vector<std::string>{"a"}));
    // sensor_addr is never cleared.
    EXPECT_EQ(*rt->sensor_addr.find("b"), "sim:0");
    EXPECT_THAT(log(),
                HasSubstr("[acq] starting with serial_mode=raw_tcp, 1 sensors, period=0.5s\n"));

    // An unusable period keeps the one in effect.
    for (std::string p : {"0", "-1", "abc", "~", ".nan"}) {
        // Zero, negative, text, null and not-a-number: the 0.5 from the restart above must survive
        // each of them.
        SCOPED_TRACE(p);
        EXPECT_EQ(restart(yaml("sampling: {period_s: " + p +
                               "}\nserial: {sensors: [{name: a, address: x}]}\n")),
                  0.5);
    }
    EXPECT_EQ(restart(yaml("serial: {sensors: [{name: a, address: x}]}\n")), 0.5);
}

TEST_F(ManagerTest, LaterDuplicateNamesAreLeftOutWithAMessage) {
    // 5 and "5" read as one name: the number is the first entry, so it stays.
    restart(yaml(R"(
sampling: {period_s: 0.05}
serial: {sensors: [{name: a, address: "sim:0"}, {name: 5, address: "sim:0"}, {name: a, address: "other"},
                   {name: b, address: "sim:0"}, {name: "5", address: "x"}, {name: a, address: y}]}
)"));
    // The 5 is printed without quotes: this list shows the values as the profile has them, before
    // names are compared as text.
    EXPECT_THAT(log(), HasSubstr("[acq] profile provided 6 sensors before fallback: ['a', 5, 'a', "
                                 "'b', '5', 'a']\n"));
    EXPECT_THAT(log(), HasSubstr("[acq] WARNING: duplicate sensor names in profile, later entries "
                                 "left out: ['a', '5']\n"));
    EXPECT_THAT(log(), HasSubstr("[acq] starting with serial_mode=raw_tcp, 3 sensors"));
    ASSERT_EQ(rt->sensor_tasks.size(), 3u);
    EXPECT_EQ(index_names(), (std::vector<std::string>{"a", "5", "b"}));
    EXPECT_EQ(*rt->sensor_addr.find("a"), "sim:0");
    EXPECT_EQ(*rt->sensor_addr.find("5"), "sim:0");
    EXPECT_EQ(rt->buffers->size(), 3u);
}

TEST_F(ManagerTest, PeriodTheClockCannotHoldKeepsTheOneInForce) {
    restart(yaml("sampling: {period_s: 2}\nserial: {sensors: [{name: a, address: 'sim:0'}]}\n"));
    for (const char* p : {"1e10", "1e300", "1.7976931348623157e308"}) {
        SCOPED_TRACE(p);
        // 1e10 is ten times the limit, and the last value is the largest finite double; both must
        // be refused before they reach a timer.
        EXPECT_EQ(restart(yaml(std::string("sampling: {period_s: ") + p +
                               "}\nserial: {sensors: [{name: a, address: 'sim:0'}]}\n")),
                  2.0);
        EXPECT_THAT(log(), HasSubstr(" refused: longer than 1e9 s, beyond what the monotonic "
                                     "clock can schedule; keeping period=2.0s\n"));
    }
    // The bound itself is a period like any other.
    EXPECT_EQ(restart(yaml("sampling: {period_s: 1e9}\nserial: {sensors: [{name: a, address: "
                           "'sim:0'}]}\n")),
              1e9);
    // A day is shorter than one period of 1e9 s, so the capacity rests on its floor of one point.
    EXPECT_EQ(rt->sensor_index.find("a")->get()->buffer->capacity(), 1u);
}

TEST_F(ManagerTest, RestartsFasterThanTheyEndAreCoalesced) {
    rt->durations.restart_gap_s = 0.2;
    restart(
        yaml("sampling: {period_s: 0.05}\nserial: {sensors: [{name: s0, address: 'sim:0'}]}\n"));
    const int starts_before = count("[acq] starting with");
    // 100 requests at once, each naming its own sensor: the last one wins.
    int answered = 0;
    for (int i = 1; i <= 100; ++i) {
        RestartPlan plan;
        plan.profile = yaml("sampling: {period_s: 0.05}\nserial: {sensors: [{name: s" +
                            std::to_string(i) + ", address: 'sim:0'}]}\n");
        plan.serial_mode = "raw_tcp";
        // Spawning does not run the coroutine yet: the 100 requests wait until run_until() turns
        // the loop, so they arrive together.
        asio::co_spawn(io, restart_acquisition(*rt, std::move(plan)),
                       [&](std::exception_ptr e, double) {
                           EXPECT_FALSE(e);
                           ++answered;
                       });
    }
    // Requests that were merged into another restart must be answered too, not just the one that
    // ran.
    ASSERT_TRUE(run_until([&] { return answered == 100; }));
    EXPECT_EQ(index_names(), (std::vector<std::string>{"s100"}));
    // The first request waits out the gap after the previous restart; the
    // other 99 arrive meanwhile, and one restart serves them all.
    EXPECT_EQ(count("[acq] starting with") - starts_before, 1);
    // The flag must be down once the merged restart is over, not only after a single one.
    EXPECT_FALSE(rt->restart_in_progress);

    // Acquisition ran in the gap: s0 published points.
    bool s0_read = false;
    for (const auto& p : points()) s0_read = s0_read || p["sensor"] == "s0";
    EXPECT_TRUE(s0_read);
}

TEST_F(ManagerTest, CallsNeverOverlap) {
    restart(yaml("serial: {sensors: [{name: old, address: x}]}\n"));
    auto old_tasks = rt->sensor_tasks;

    // Two calls started together: the second waits for the first, then stops
    // the first call's tasks like any others.
    std::vector<RunningTask> first_tasks;
    bool first_done = false, second_done = false;
    // These lambdas are coroutines that reach their captures through the lambda object, so that
    // object must outlive them; as named locals they last through the wait below, while a
    // temporary would be gone after the first suspension.
    auto first = [&]() -> asio::awaitable<void> {
        co_await start_acquisition_from(*rt, yaml("serial: {sensors: [{name: one, address: x}]}\n"),
                                        "./log", "raw_tcp", noop_modbus_writer);
        // Copied before the second call replaces the list.
        first_tasks = rt->sensor_tasks;
        first_done = true;
    };
    auto second = [&]() -> asio::awaitable<void> {
        co_await start_acquisition_from(*rt, yaml("serial: {sensors: [{name: two, address: x}]}\n"),
                                        "./log", "raw_tcp", noop_modbus_writer);
        second_done = true;
    };
    // The spawn order decides which call enters first, and the name and log checks below rely on
    // it.
    asio::co_spawn(io, first(), asio::detached);
    asio::co_spawn(io, second(), asio::detached);
    ASSERT_TRUE(run_until([&] { return first_done && second_done; }));

    EXPECT_TRUE(all_finished(old_tasks));
    ASSERT_EQ(first_tasks.size(), 1u);
    EXPECT_EQ(first_tasks[0].task->name, "one");
    // The first call's task was stopped by the second call, not left running beside its successor.
    EXPECT_TRUE(all_finished(first_tasks));
    ASSERT_EQ(rt->sensor_tasks.size(), 1u);
    EXPECT_EQ(rt->sensor_tasks[0].task->name, "two");
    EXPECT_FALSE(*rt->sensor_tasks[0].finished);
    EXPECT_FALSE(rt->restart_in_progress);
    // The start message of one must precede the first message of two: the second call reads its
    // profile only after the first is through.
    const std::string& s = log();
    EXPECT_LT(s.find("[acq] started tasks for: ['one']"),
              s.find("[acq] profile provided 1 sensors before fallback: ['two']"));
}

TEST_F(ManagerTest, BadEntriesFailWhatWasDoneStaysDone) {
    restart(yaml("sampling: {period_s: 2}\nserial: {sensors: [{name: old, address: x}]}\n"));
    auto old_tasks = rt->sensor_tasks;
    auto old_buffers = rt->buffers;

    // An entry that is not a mapping: the old tasks have ended, nothing else changed.
    EXPECT_THROW(restart(yaml("sampling: {period_s: 3}\nserial: {sensors: [plain]}\n")),
                 config::ShapeError);
    EXPECT_TRUE(all_finished(old_tasks));
    EXPECT_TRUE(rt->sensor_tasks.empty());
    // The failure came after the old tasks were stopped but before the index and the period were
    // touched: the index still lists old, and the 3 of the failed profile is not taken over.
    EXPECT_EQ(index_names(), (std::vector<std::string>{"old"}));
    EXPECT_EQ(rt->period_s, 2.0);
    EXPECT_FALSE(rt->restart_in_progress);

    // An entry without an address: the entries before it run.
    EXPECT_THROW(restart(yaml(R"(
sampling: {period_s: 4}
serial: {sensors: [{name: a, address: x}, {name: b}, {name: c, address: x}]}
)")),
                 std::runtime_error);
    // Here the failure comes later, in the middle of the entries: period 4 is already in force, a
    // was started, b failed and c was not reached.
    EXPECT_EQ(rt->period_s, 4.0);
    ASSERT_EQ(rt->sensor_tasks.size(), 1u);
    EXPECT_EQ(index_names(), (std::vector<std::string>{"a"}));
    ASSERT_NE(rt->buffers->find("old"), nullptr);  // buffers still holds the previous map
    EXPECT_EQ(*rt->buffers->find("old"), *old_buffers->find("old"));
    // The task of a stays in the list although its restart threw; the copy keeps its flag to show
    // that the next call stops it.
    auto leftover = rt->sensor_tasks;

    // The next successful call stops that task as well.
    restart(yaml("serial: {sensors: [{name: d, address: x}]}\n"));
    EXPECT_TRUE(all_finished(leftover));
    EXPECT_EQ(index_names(), (std::vector<std::string>{"d"}));
}

// Worker-thread routes read under a shared lock of rt.guard while the loop
// polls and restarts: they must always see buffers matching sensor_index.
TEST_F(ManagerTest, SharedGuardGivesWorkerThreadsAConsistentView) {
    FakeSensor fake(io, [](int n) {
        return std::optional<Reply>(Reply{"$" + std::to_string(n) + ",2,3,S\r\n"});
    });
    // Each letter is one sensor name: ab gives a, b and the generator sensor g.
    auto profile = [&](const std::string& names) {
        std::string list;
        for (char c : names)
            list += std::string(list.empty() ? "" : ", ") + "{name: " + c + ", address: '" +
                    fake.address() + "', format: SIM}";
        return yaml("sampling: {period_s: 0.01}\nserial: {sensors: [" + list +
                    ", {name: g, address: 'sim:0'}]}\n");
    };
    restart(profile("ab"));

    std::atomic<bool> done{false};
    std::atomic<int> views{0};
    // A plain string without a lock: only the reader writes it, and the test reads it after
    // join().
    std::string inconsistency;
    std::thread reader([&] {
        // The sleep runs after the body has released its lock, which gives the loop's thread room
        // to take guard exclusively; continue passes through it as well.
        for (; !done; std::this_thread::sleep_for(std::chrono::microseconds(200))) {
            std::shared_lock lk(rt->guard);
            if (!rt->buffers) continue;
            if (rt->buffers->sorted_keys() != rt->sensor_index.sorted_keys())
                inconsistency = "buffers and sensor_index differ";
            for (auto& [name, task] : rt->sensor_index) {
                if (*rt->buffers->find(name) != task->buffer)
                    inconsistency = name + ": other buffer";
                const RingBuffer& b = *task->buffer;
                for (std::size_t i = 1; i < b.size(); ++i)
                    if (b.at(i).t < b.at(i - 1).t) inconsistency = name + ": points out of order";
                // The newest point and last_seen_ts must change under one lock, otherwise a reader
                // could see the new point with the old time.
                if (!b.empty() && task->last_seen_ts && *task->last_seen_ts != b.back().t)
                    inconsistency = name + ": last_seen_ts is not the newest point";
                // Nothing is asserted here: the copies make the reader touch these fields while
                // the loop keeps updating them, so a write outside the lock would be a data race
                // that a thread checker can report.
                std::string raw = task->last_raw;
                auto err = task->last_error;
                (void)raw, (void)err, (void)task->running;
            }
            ++views;
        }
    });
    // Starting from ab, the sets add a sensor, drop two, replace one by two others, and swap c for
    // a.
    for (const char* names : {"abc", "a", "bc", "ab"}) {
        // The first restart waits until the fake has been polled and the reader has taken more
        // than 50 views, so it meets a reader already at work.
        ASSERT_TRUE(run_until([&] { return fake.polls() > 0 && views > 50; }));
        restart(profile(names));
        run_for(0.05);
    }
    // Must precede join(), since the reader leaves its loop only on this flag.
    done = true;
    reader.join();
    EXPECT_EQ(inconsistency, "");
}

}  // namespace
}  // namespace k418::test
