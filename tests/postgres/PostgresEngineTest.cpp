#include "storage/PostgresEngine.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "postgres/PostgresFixture.h"
#include "qelCore/StoreTools.h"
#include "qelCore/System.h"
#include "qelCore/logging/CaptureSink.h"
#include "support/KeepingGuard.h"

using namespace qel;
using namespace qel::test;

namespace {

std::unique_ptr<ItemStore> openStore(const std::string& url, StoreOptions options = {}) {
    std::string reason;
    auto store = ItemStore::open(url, options, reason);
    EXPECT_NE(store, nullptr) << reason;
    return store;
}

std::string refusal(const std::string& url, StoreOptions options = {}) {
    std::string reason;
    return ItemStore::open(url, options, reason) == nullptr ? reason : "(opened)";
}

std::string valueAt(ItemStore& store, const Item& at) {
    return std::string(store.fetch(at).view());
}

std::string encoded(std::string_view value) {
    return std::string(text(value).bytes().view());
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string terminateAll() {
    return sharedServer().sql(
        "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE application_name = 'qel'");
}

}  // namespace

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

TEST(Postgres, WhatAnotherDaemonCommitsIsSeenSoon) {
    const std::string url = freshUrl();
    const auto one = openStore(url);
    const auto other = openStore(url);
    EXPECT_TRUE(one->fetch(path("key")).isNull());
    ASSERT_TRUE(other->store(path("key"), text("theirs").bytes()));
    EXPECT_TRUE(waitFor([&] { return valueAt(*one, path("key")) == encoded("theirs"); }));
    // And what a daemon commits itself at once, however fresh its page is.
    for (int i = 0; i < 50; ++i) {
        const std::string value = std::to_string(i);
        ASSERT_TRUE(one->store(path("key"), text(value).bytes()));
        ASSERT_EQ(valueAt(*one, path("key")), encoded(value));
    }
}

TEST(Postgres, SiteKeyOfAnotherSiteIsRefusedByEveryDaemon) {
    const std::string url = freshUrl();
    std::string reason;
    const auto one = openStore(url);
    const auto other = openStore(url);
    ASSERT_TRUE(one->bindSiteKey("aa", reason)) << reason;
    EXPECT_FALSE(other->bindSiteKey("bb", reason));
    EXPECT_TRUE(has(reason, "belongs to the site key aa"));
    EXPECT_TRUE(other->bindSiteKey("aa", reason));
}

TEST(Postgres, DaemonsThatStartAtOnceAgreeOnOneSiteKey) {
    const std::string url = freshUrl();
    std::atomic<int> bound{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            std::string reason;
            const auto store = openStore(url);
            bound += store->bindSiteKey("site " + std::to_string(i), reason) ? 1 : 0;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(bound, 1);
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
TEST(Postgres, OtherContentOfAnotherDaemonIsKeptAlsoWhenItCameAMomentAgo) {
    const std::string url = freshUrl();
    const auto one = openStore(url);
    const auto other = openStore(url);
    const auto guard = std::make_shared<KeepingGuard>();
    for (long long i = 0; i < 20; ++i) {
        const Item at = key(path("log"), i);
        EXPECT_TRUE(one->fetch(at).isNull());
        EXPECT_TRUE(other->fetch(at).isNull());
        ASSERT_TRUE(one->store(at, text("one").bytes(), guard));
        ASSERT_TRUE(other->store(at, text("other").bytes(), guard));
        ASSERT_EQ(valueAt(*other, at), encoded("other"));
        ASSERT_EQ(valueAt(*other, key(path("kept"), i)), encoded("one"));
        ASSERT_TRUE(one->store(at, text("other").bytes(), guard));
    }
    std::string expected;
    for (int i = 0; i < 20; ++i)
        expected += "replaced repeated ";
    EXPECT_EQ(guard->told(), expected);
}

TEST(Postgres, NothingVanishesWhenTwoDaemonsWriteOtherContentAtOneMoment) {
    const std::string url = freshUrl();
    const auto one = openStore(url);
    const auto other = openStore(url);
    const auto fill = [](ItemStore& store, const std::string& name) {
        const auto guard = std::make_shared<KeepingGuard>(path("kept by " + name));
        for (int round = 0; round < 10; ++round) {
            WriteBatch batch(&store);
            for (long long i = 0; i < 100; ++i)
                store.store(key(path("log"), i), text(name + " " + std::to_string(round)).bytes(), guard);
            ASSERT_TRUE(batch.commit().durable);
        }
    };
    std::thread first([&] { fill(*one, "one"); });
    std::thread second([&] { fill(*other, "other"); });
    first.join();
    second.join();
    // Of each key there were twenty contents; nineteen are kept, one stands.
    const auto third = openStore(url);
    std::map<std::string, int> found;
    Item at;
    while (third->nextKey(at))
        ++found[valueAt(*third, at)];
    EXPECT_EQ(found.size(), 20U);
    for (const auto& [value, count] : found)
        EXPECT_EQ(count, 100) << value;
}

TEST(Postgres, APlaceForWhatIsKeptThatIsTakenIsNotOverwritten) {
    const std::string url = freshUrl();
    const auto one = openStore(url);
    const auto other = openStore(url);
    // Both would keep under ["kept", 0].
    const auto ones = std::make_shared<KeepingGuard>();
    const auto others = std::make_shared<KeepingGuard>();
    ASSERT_TRUE(one->store(path("a"), text("a1").bytes(), ones));
    ASSERT_TRUE(one->store(path("a"), text("a2").bytes(), ones));
    ASSERT_TRUE(other->store(path("b"), text("b1").bytes(), others));
    ASSERT_TRUE(other->store(path("b"), text("b2").bytes(), others));
    EXPECT_EQ(valueAt(*other, key(path("kept"), 0)), encoded("a1"));
    EXPECT_EQ(valueAt(*other, key(path("kept"), 1)), encoded("b1"));
    EXPECT_EQ(valueAt(*other, path("b")), encoded("b2"));
}

TEST(Postgres, SteadyReadIsOfOneMoment) {
    const std::string url = freshUrl();
    const auto store = openStore(url);
    const auto other = openStore(url);
    const Item log = path("log");
    const auto fill = [&](ItemStore& to, long long from, long long count, const char* value) {
        WriteBatch batch(&to);
        for (long long i = from; i < from + count; ++i)
            ASSERT_TRUE(to.store(key(log, i), text(value).bytes()));
        ASSERT_TRUE(batch.commit().durable);
    };
    const auto count = [&](std::string_view value) {
        int found = 0;
        Item at;
        for (bool more = store->child(log, at); more; more = store->next(at))
            found += valueAt(*store, at) == encoded(value) ? 1 : 0;
        return found;
    };
    fill(*store, 0, 20000, "old");
    {
        const SteadyRead moment(store.get());
        Item at;
        ASSERT_TRUE(store->child(log, at));
        fill(*other, 10000, 5000, "new");
        fill(*store, 20000, 5000, "new");
        ASSERT_TRUE(other->remove(key(log, 19999)));
        std::this_thread::sleep_for(2 * storage::PostgresCursor::maxAge);
        {
            const SteadyRead joined(store.get());
            EXPECT_EQ(count("old"), 20000);
        }
        EXPECT_EQ(count("new"), 0);
        EXPECT_EQ(valueAt(*store, key(log, 10000)), encoded("old"));
        EXPECT_TRUE(moment.result().durable);
    }
    EXPECT_EQ(count("new"), 10000);
    EXPECT_EQ(count("old"), 14999);
}

TEST(Postgres, SteadyReadWhoseSnapshotIsLostEndsInsteadOfMixing) {
    logging::CaptureSink captured;
    const auto store = openStore(freshUrl());
    const Item log = path("log");
    {
        WriteBatch batch(store.get());
        for (long long i = 0; i < 20000; ++i)
            ASSERT_TRUE(store->store(key(log, i), text("v").bytes()));
        ASSERT_TRUE(batch.commit().durable);
    }
    {
        const SteadyRead moment(store.get());
        Item at;
        ASSERT_TRUE(store->child(log, at));
        terminateAll();
        int found = 1;
        while (store->next(at))
            ++found;
        EXPECT_LT(found, 20000);
        EXPECT_FALSE(store->child(log, at)) << "another snapshot would be of another moment";
        EXPECT_NE(moment.result().reason.find("could not be read to its end"), std::string::npos);
        EXPECT_TRUE(captured.contains("lost the snapshot"));
    }
    Item at;
    EXPECT_TRUE(store->child(log, at));
}

TEST(Postgres, SteadyReadOverLargeValuesKeepsItsSnapshot) {
    const auto store = openStore(freshUrl());
    const Item log = path("log");
    {
        WriteBatch batch(store.get());
        for (long long i = 0; i < 3000; ++i)
            ASSERT_TRUE(store->store(key(log, i), text("small").bytes()));
        for (long long i = 3000; i < 3040; ++i)
            ASSERT_TRUE(store->store(key(log, i), text(std::string(900000, 'x')).bytes()));
        ASSERT_TRUE(batch.commit().durable);
    }
    const SteadyRead moment(store.get());
    Item at;
    int found = 0;
    for (bool more = store->child(log, at); more; more = store->next(at))
        ++found;
    EXPECT_EQ(found, 3040);
    EXPECT_TRUE(moment.result().durable);
}

// Long before the patience with it is over.
TEST(Postgres, AnOutageIsSeenAtOnce) {
    logging::CaptureSink log;
    PostgresServer server;
    const auto store = openStore(server.storeUrl("away"));
    ASSERT_TRUE(store->store(path("before"), text("v").bytes()));
    server.kill();
    std::thread writer([&] { EXPECT_FALSE(store->store(path("during"), text("v").bytes())); });
    EXPECT_TRUE(waitFor([&] { return !store->statistics().reachable; }, std::chrono::seconds(2)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store->probeCommit(500).durable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    writer.join();
}

// Receiving events means guarded writes in a batch: whoever makes them waits for no database.
TEST(Postgres, GuardedWritesDoNotWaitForADatabaseThatIsAway) {
    logging::CaptureSink log;
    PostgresServer server;
    StoreOptions options;
    options.patienceMilliseconds = 3000;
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(waitFor([&] { return failed == 5; }));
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

TEST(Postgres, DaemonsThatWriteTheSameKeysNeitherFailNorBlock) {
    const std::string url = freshUrl();
    const auto one = openStore(url);
    const auto other = openStore(url);
    const auto fill = [](ItemStore& store, int seed) {
        for (int round = 0; round < 15; ++round) {
            WriteBatch batch(&store);
            for (int i = 0; i < 200; ++i)
                store.store(key(path("log"), (i * 37 + seed * round) % 300), text("same").bytes());
            ASSERT_TRUE(batch.commit().durable);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] { fill(*one, 2 * i + 1); });
        threads.emplace_back([&, i] { fill(*other, 2 * i + 2); });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(one->statistics().failedCommits + other->statistics().failedCommits, 0U);
    const auto third = openStore(url);
    EXPECT_EQ(StoreTools::verify(*third, {}).entries, 300U);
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
    options.patienceMilliseconds = 300;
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

TEST(Postgres, EntriesMoveBetweenTheEngines) {
    const TemporaryFolder folder;
    const auto embedded = openStore("lmdb:" + (folder / "store"));
    {
        WriteBatch batch(embedded.get());
        for (long long i = 0; i < 20000; ++i)
            ASSERT_TRUE(embedded->store(key(path("log"), i), text(std::to_string(i)).bytes()));
        ASSERT_TRUE(batch.commit().durable);
    }
    std::string reason;
    ASSERT_TRUE(embedded->bindSiteKey("aa", reason));
    const auto shared = openStore(freshUrl());
    const StoreTools::CopyOutcome there = StoreTools::copy(*embedded, *shared);
    EXPECT_TRUE(there.result.durable);
    EXPECT_TRUE(there.isSame());
    EXPECT_EQ(shared->identity().siteKeyFingerprint, "aa");
    const auto back = openStore("lmdb:" + (folder / "back"));
    const StoreTools::CopyOutcome outcome = StoreTools::copy(*shared, *back);
    EXPECT_TRUE(outcome.result.durable);
    EXPECT_TRUE(outcome.isSame());
    EXPECT_EQ(outcome.entries, 20000U);
    // Through the database and back, nothing is different.
    const StoreTools::CopyOutcome compared = StoreTools::copy(*embedded, *back);
    EXPECT_TRUE(compared.isSame());
    EXPECT_EQ(compared.added, 0U);
    EXPECT_EQ(compared.checksum, there.checksum);
}

TEST(Postgres, ACopyWhoseDatabaseVanishesSaysSoAndGoesOnLater) {
    logging::CaptureSink log;
    const TemporaryFolder folder;
    const auto embedded = openStore("lmdb:" + (folder / "store"));
    {
        WriteBatch batch(embedded.get());
        for (long long i = 0; i < 40000; ++i)
            ASSERT_TRUE(embedded->store(key(path("log"), i), text(std::to_string(i)).bytes()));
        ASSERT_TRUE(batch.commit().durable);
    }
    PostgresServer server;
    StoreOptions options;
    options.patienceMilliseconds = 300;
    for (const bool isTarget : {true, false}) {
        const auto shared = openStore(server.storeUrl("vanishes"), options);
        const auto other = isTarget ? nullptr : openStore("lmdb:" + (folder / "back"));
        ItemStore& from = isTarget ? *embedded : *shared;
        ItemStore& to = isTarget ? *shared : *other;
        const StoreTools::CopyOutcome failed = StoreTools::copy(from, to, {}, [&](std::uint64_t done) {
            if (done < 20000)
                server.kill();
            return true;
        });
        EXPECT_FALSE(failed.result.durable);
        EXPECT_FALSE(failed.result.reason.empty());
        EXPECT_FALSE(shared->statistics().reachable);
        server.start();
        ASSERT_TRUE(waitFor([&] { return shared->probeCommit().durable; }));
        const StoreTools::CopyOutcome done = StoreTools::copy(from, to);
        EXPECT_TRUE(done.result.durable) << done.result.reason;
        EXPECT_TRUE(done.resumed);
        EXPECT_EQ(done.added, 40000U - failed.added);
        EXPECT_TRUE(done.isSame());
    }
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
