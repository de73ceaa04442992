#include "storage/PostgresEngine.h"

#include <atomic>
#include <thread>
#include <vector>

#include "postgres/PostgresFixture.h"
#include "qelCore/logging/CaptureSink.h"
#include "support/KeepingGuard.h"

using namespace qel;
using namespace qel::test;

TEST(PostgresUrl, PasswordInTheUrlIsRefused) {
    const std::string url = "postgresql://qel:secret@localhost:1/x";
    EXPECT_TRUE(has(refusal(url), "holds a password"));
    EXPECT_FALSE(has(refusal(url), "secret"));
}

TEST(PostgresUrl, PlainConnectionToAnotherMachineIsRefused) {
    storage::PostgresSettings settings;
    std::string reason;
    EXPECT_FALSE(settings.parse("postgresql://db.example/x?sslmode=prefer", reason));
    EXPECT_TRUE(has(reason, "in the clear")) << reason;
    reason.clear();
    storage::PostgresSettings local;
    EXPECT_TRUE(local.parse("postgresql://127.0.0.1/x?sslmode=disable", reason)) << reason;
    storage::PostgresSettings allowed;
    EXPECT_TRUE(allowed.parse("postgresql://db.example/x?sslmode=disable&allow_plain=1", reason)) << reason;
    storage::PostgresSettings silent;
    ASSERT_TRUE(silent.parse("postgresql://db.example,db2.example/x", reason)) << reason;
    EXPECT_NE(std::find(silent.parameters().begin(), silent.parameters().end(),
                        std::pair<std::string, std::string>("sslmode", "require")),
              silent.parameters().end());
}

TEST(PostgresUrl, FaultsAreToldInASentence) {
    EXPECT_TRUE(has(refusal("postgresql://localhost/x?writers=0"), "writers=0"));
    EXPECT_TRUE(has(refusal("postgresql://localhost/x?colour=red"), "colour"));
    EXPECT_TRUE(has(refusal("postgresql://localhost/x?password_file=/nowhere"), "/nowhere"));
    const TemporaryFolder folder;
    const std::string open = folder.write("password", "x\n");
    std::filesystem::permissions(open, std::filesystem::perms(0644));
    EXPECT_TRUE(has(refusal("postgresql://localhost/x?password_file=" + open), "open to others"));
    EXPECT_TRUE(
        has(refusal("postgresql://localhost:1/x"), "cannot reach the database x at localhost port 1"));
}

TEST(Postgres, ConnectionsAreEncrypted) {
    const auto store = openStore(freshUrl());
    ASSERT_TRUE(store->store(path("key"), text("v").bytes()));
    EXPECT_EQ(
        sharedServer().sql("SELECT bool_and(ssl) FROM pg_stat_ssl JOIN pg_stat_activity USING (pid) WHERE "
                           "application_name = 'qel'"),
        "t\n");
}

TEST(Postgres, ServerWhoseCommitsCouldBeLostIsRefused) {
    const std::string url = freshUrl() + "%20-csynchronous_commit%3Doff";
    EXPECT_TRUE(has(refusal(url), "synchronous_commit = off"));
    EXPECT_EQ(refusal(url + "&allow_unsafe_commit=1"), "(opened)");
}

TEST(Postgres, WithoutTablesAReaderIsRefused) {
    StoreOptions options;
    options.create = false;
    EXPECT_TRUE(has(refusal(freshUrl(), options), "holds no store of this system"));
}

TEST(Postgres, NewerTablesAreRefused) {
    const std::string url = freshUrl();
    openStore(url).reset();
    const std::string schema = url.substr(url.rfind("%3D") + 3);
    sharedServer().sql("UPDATE " + schema + ".qel_meta SET number = 2 WHERE name = 'format'");
    EXPECT_TRUE(has(refusal(url), "its tables have format 2; this version reads format 1"));
}

TEST(Postgres, AWalkReadsAheadInGrowingPages) {
    StoreOptions options;
    std::string reason;
    auto engine = storage::PostgresEngine::open(freshUrl(), options, reason);
    ASSERT_NE(engine, nullptr) << reason;
    std::vector<std::string> keys;
    for (int i = 0; i < 30000; ++i)
        keys.push_back("k" + std::to_string(100000 + i));
    std::vector<storage::Write> writes;
    for (const std::string& key : keys)
        writes.push_back({key, "value", false});
    ASSERT_TRUE(engine->commit({&writes}).durable);
    const auto cursor = engine->makeCursor();
    ASSERT_EQ(cursor->refresh(), storage::Refreshed::ok);
    ASSERT_TRUE(cursor->seek("k"));
    EXPECT_EQ(engine->pagesRead, 1U);
    std::size_t count = 1;
    while (cursor->refresh() == storage::Refreshed::ok && cursor->key() == keys[count - 1] &&
           (cursor->positioned() ? cursor->step() : cursor->seek(keys[count])))
        if (++count == keys.size())
            break;
    EXPECT_EQ(count, keys.size());
    EXPECT_LT(engine->pagesRead, 100U);
    const std::uint64_t before = engine->pagesRead;
    for (count = keys.size(); count > 1 && cursor->stepBack(); --count) {
    }
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(cursor->key(), keys.front());
    EXPECT_LT(engine->pagesRead - before, 100U);
}

// However fresh the page is that says that nothing stands there.
// Long before the patience with it is over.
TEST(Postgres, AnOutageIsSeenAtOnce) {
    logging::CaptureSink log;
    PostgresServer server;
    const auto store = openStore(server.storeUrl("away"));
    ASSERT_TRUE(store->store(path("before"), text("v").bytes()));
    server.kill();
    std::thread writer([&] { EXPECT_FALSE(store->store(path("during"), text("v").bytes())); });
    EXPECT_TRUE(waitFor([&] { return !store->statistics().reachable; }, std::chrono::seconds(8)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store->probeCommit(500).durable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    writer.join();
}

// Receiving events means guarded writes in a batch: whoever makes them waits for no database.
TEST(Postgres, GuardedWritesDoNotWaitForADatabaseThatIsAway) {
    logging::CaptureSink log;
    PostgresServer server;
    StoreOptions options;
    options.patienceMilliseconds = 10000;
    const auto store = openStore(server.storeUrl("away"), options);
    const auto guard = std::make_shared<KeepingGuard>();
    ASSERT_TRUE(store->store(path("before"), text("v").bytes(), guard));
    server.kill();
    std::atomic<int> failed{0};
    const auto start = std::chrono::steady_clock::now();
    for (long long burst = 0; burst < 5; ++burst) {
        WriteBatch batch(store.get());
        for (long long i = 0; i < 64; ++i)
            EXPECT_TRUE(store->store(key(path("log"), burst * 64 + i), text("v").bytes(), guard));
        batch.submit([&](const CommitResult& result) { failed += result.durable ? 0 : 1; });
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(waitFor([&] { return failed == 5; }, std::chrono::seconds(120)));
}

TEST(Postgres, LargeValuesAheadDoNotFillTheMemory) {
    const auto store = openStore(freshUrl());
    const Item log = path("log");
    const std::string large(900000, 'x');
    {
        WriteBatch batch(store.get());
        for (long long i = 0; i < 500; ++i)
            ASSERT_TRUE(store->store(key(log, i), text("small").bytes()));
        for (long long i = 500; i < 540; ++i)
            ASSERT_TRUE(store->store(key(log, i), text(large).bytes()));
        ASSERT_TRUE(batch.commit().durable);
    }
    Item at;
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (bool found = store->child(log, at); found; found = store->next(at)) {
        ++count;
        bytes += store->fetch(at).size();
    }
    EXPECT_EQ(count, 540U);
    EXPECT_GT(bytes, 40 * large.size());
}

TEST(Postgres, BrokenConnectionsAreReplacedAndNothingIsLost) {
    logging::CaptureSink log;
    const auto store = openStore(freshUrl());
    const Item parent = path("log");
    for (long long i = 0; i < 5; ++i) {
        ASSERT_TRUE(store->store(key(parent, i), text("v").bytes()));
        Item at;
        ASSERT_TRUE(store->child(parent, at));
        terminateAll();
    }
    Item at = key(parent, 100);
    ASSERT_TRUE(store->prev(at));
    EXPECT_EQ(at, key(parent, 4));
    EXPECT_GE(store->statistics().reopened, 4U);
}

// Batches whose every key is written again leave empty places among the connections.
TEST(Postgres, BatchesThatAreOverwrittenWholeTakeNothingElseAlong) {
    StoreOptions options;
    std::string reason;
    auto engine = storage::PostgresEngine::open(freshUrl(), options, reason);
    ASSERT_NE(engine, nullptr) << reason;
    std::vector<std::string> keys;
    for (int i = 0; i < 100; ++i)
        keys.push_back("k" + std::to_string(1000 + i));
    std::vector<std::vector<storage::Write>> batches(6);
    for (std::size_t batch = 0; batch < batches.size(); ++batch)
        for (const std::string& key : keys)
            batches[batch].push_back({key, batch + 1 == batches.size() ? "last" : "older", false});
    std::vector<const std::vector<storage::Write>*> all;
    for (const auto& batch : batches)
        all.push_back(&batch);
    ASSERT_TRUE(engine->commit(all).durable);
    const auto cursor = engine->makeCursor();
    ASSERT_EQ(cursor->refresh(), storage::Refreshed::ok);
    ASSERT_TRUE(cursor->seek("k"));
    for (const std::string& key : keys) {
        ASSERT_EQ(cursor->key(), key);
        ASSERT_EQ(cursor->value(), "last");
        cursor->step();
    }
}

TEST(Postgres, LastWriteOfAKeyWinsOverManyConnections) {
    const auto store = openStore(freshUrl());
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 6; ++thread)
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 30; ++round) {
                WriteBatch batch(store.get());
                for (int i = 0; i < 40; ++i)
                    store->store(key(path("thread"), thread * 1000 + i), text(std::to_string(round)).bytes());
                batch.submit({});
            }
            ASSERT_TRUE(store->flushThread().durable);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int thread = 0; thread < 6; ++thread)
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(valueAt(*store, key(path("thread"), thread * 1000 + i)), encoded("29"));
}

TEST(Postgres, UniqueTimesGoOnFromTheMarkInTheDatabase) {
    const std::string url = freshUrl();
    auto store = openStore(url);
    const long long time = store->uniqueTime();
    ASSERT_TRUE(store->store(path("key"), text("v").bytes()));
    const long long later = store->uniqueTime();
    EXPECT_GT(later, time);
    store.reset();
    store = openStore(url);
    EXPECT_GT(store->uniqueTime(), later);
    const std::string schema = url.substr(url.rfind("%3D") + 3);
    const std::string mark =
        sharedServer().sql("SELECT number FROM " + schema + ".qel_meta WHERE name = 'clock'");
    EXPECT_GE(std::stoll(mark), later);
}

TEST(Postgres, AServerThatIsGoneFailsTheCommitAndComesBack) {
    logging::CaptureSink log;
    PostgresServer server;
    StoreOptions options;
    options.patienceMilliseconds = 2000;
    const auto store = openStore(server.storeUrl("gone"), options);
    ASSERT_TRUE(store->store(path("before"), text("v").bytes()));
    server.kill();
    EXPECT_FALSE(store->store(path("during"), text("v").bytes()));
    EXPECT_TRUE(has(store->flushThread().reason, "cannot write to the database postgres at localhost"));
    EXPECT_FALSE(store->probeCommit().durable);
    EXPECT_GE(store->statistics().failedCommits, 2U);
    server.start();
    EXPECT_TRUE(waitFor([&] { return store->probeCommit().durable; }));
    EXPECT_TRUE(store->store(path("after"), text("v").bytes()));
    EXPECT_EQ(valueAt(*store, path("before")), encoded("v"));
    EXPECT_TRUE(log.contains("is reached again"));
}

TEST(Postgres, TheDaemonNeedsNoRightToRemove) {
    logging::CaptureSink log;
    PostgresServer& server = sharedServer();
    std::string url = server.storeUrl("least");
    server.runFile(QEL_SOURCE_DIR "/packaging/postgresql/schema.sql", "least");
    server.sql(
        "GRANT USAGE ON SCHEMA least TO qel_daemon, qel_prune; ALTER ROLE qel_daemon PASSWORD 'only for "
        "tests'; ALTER ROLE qel_prune PASSWORD 'only for tests'");
    const auto as = [url](const std::string& role) {
        std::string out = url;
        return out.replace(out.find("qel@"), 3, role);
    };
    const auto daemon = openStore(as("qel_daemon"));
    std::string reason;
    EXPECT_TRUE(daemon->bindSiteKey("aa", reason)) << reason;
    EXPECT_TRUE(daemon->store(path("key"), text("one").bytes()));
    EXPECT_TRUE(daemon->store(path("key"), text("two").bytes()));
    EXPECT_FALSE(daemon->remove(path("key")));
    EXPECT_TRUE(has(daemon->flushThread().reason, "permission denied for table qel_items"));
    EXPECT_EQ(valueAt(*daemon, path("key")), encoded("two"));
    const auto guard = std::make_shared<KeepingGuard>();
    EXPECT_TRUE(daemon->store(path("key"), text("three").bytes(), guard));
    EXPECT_EQ(valueAt(*daemon, key(path("kept"), 0)), encoded("two"));
    {
        const SteadyRead moment(daemon.get());
        EXPECT_EQ(valueAt(*daemon, path("key")), encoded("three"));
        EXPECT_TRUE(moment.result().durable);
    }
    const auto pruner = openStore(as("qel_prune"));
    EXPECT_TRUE(pruner->remove(path("key")));
}
