#include "devservice/cloud/dev_cloud_object_store.h"

#include "support/cloud_scripted_peer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

// The object store alone, on a thread of its own as the service runs it, so the test thread can
// block in a client call while the store answers.
namespace vorlen::devservice::test::dev_cloud_object_store_test {

using vorlen::test::CloudPeerRaw;
using vorlen::test::CloudScriptedPeer;

constexpr std::int64_t kNow = 1'800'000'000;

class DevCloudObjectStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        thread_.start();
        context_->moveToThread(&thread_);
        ASSERT_NO_FATAL_FAILURE(start_store());
    }
    void TearDown() override
    {
        on_thread([&] { store_.reset(); });
        thread_.quit();
        thread_.wait();
    }

    // A fresh store in a folder of its own, expecting one object.
    void start_store()
    {
        bool started = false;
        on_thread([&] {
            store_ = std::make_unique<DevCloudObjectStore>();
            store_->set_clock([] { return kNow; });
            started = store_->start();
        });
        ASSERT_TRUE(started);
        const auto id = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); };
        path_ = DevCloudObjectStore::object_path(id(), id(), 0);
        body_ = QByteArray(64 * 1024, 'v');
        store_->expect(path_,
            { body_.size(), QString::fromLatin1(QCryptographicHash::hash(body_, QCryptographicHash::Sha512).toHex()) });
    }

    void on_thread(const std::function<void()> &job)
    {
        QMetaObject::invokeMethod(context_.get(), job, Qt::BlockingQueuedConnection);
    }

    CloudPeerRaw put() const
    {
        return CloudScriptedPeer::raw(store_->signed_url("PUT", path_, kNow + 3600), "PUT",
            { { "Content-Type", "application/octet-stream" }, { "If-None-Match", "*" } }, body_);
    }

    QByteArray stored_bytes() const
    {
        QByteArray out;
        if (!store_->read_object(path_, [&](const QByteArray &piece) { out += piece; }))
            return "(absent)";
        return out;
    }

    QThread thread_;
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
    std::unique_ptr<DevCloudObjectStore> store_;
    QString path_;
    QByteArray body_;
};

// Regression: a PUT of an object another PUT had just put in place, not yet noted, found the
// file in its way and answered 500. The lost race is told the object exists, as a retry is.
TEST_F(DevCloudObjectStoreTest, APutLosingTheRaceToPlaceAnObjectIsToldItExists)
{
    std::promise<void> entered;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> first { true };
    store_->set_placed_hook([&](const QString &) {
        if (!first.exchange(false))
            return;
        entered.set_value();
        opened.wait();
    });
    auto winner = std::async(std::launch::async, [&] { return put(); });
    const bool held = entered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const CloudPeerRaw loser = held ? put() : CloudPeerRaw {};
    gate.set_value();
    const CloudPeerRaw won = winner.get();
    ASSERT_TRUE(held);

    EXPECT_EQ(loser.status, 412) << loser.body.constData();
    EXPECT_EQ(won.status, 200);
    const auto object = store_->object(path_);
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ('"' + object->etag.toLatin1() + '"', won.header("etag"));
    EXPECT_EQ(stored_bytes(), body_);
    EXPECT_EQ(put().status, 412);
}

// What stands where a PUT places its object: a failure to place it answers 500 and leaves the
// object free for the retry; a file the store never noted is an earlier run's and gives way.
TEST_F(DevCloudObjectStoreTest, WhatStandsInAPutsPlaceDecidesItsAnswerAndNeverTheNext)
{
    struct Case
    {
        const char *name;
        bool directory; // a folder in the place: the rename fails
        int status;
    };
    const Case cases[] = { { "folder in the way", true, 500 }, { "file of an earlier run", false, 200 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_store());
        const QString place = store_->file_of(path_);
        ASSERT_TRUE(QDir().mkpath(c.directory ? place : QFileInfo(place).absolutePath()));
        if (!c.directory) {
            QFile stale(place);
            ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
            stale.write("stale");
        }
        EXPECT_EQ(put().status, c.status);
        if (c.directory) {
            EXPECT_FALSE(store_->object(path_).has_value());
            ASSERT_TRUE(QDir(place).removeRecursively());
            EXPECT_EQ(put().status, 200);
        }
        EXPECT_EQ(stored_bytes(), body_);
        EXPECT_EQ(put().status, 412);
    }
}

// The rate cap moves the bytes a second it is set to, both ways, by its own clock: the test's
// clock moves a tenth of a second each time a connection finds the budget spent, so the
// figures hold whatever else the machine is doing.
TEST_F(DevCloudObjectStoreTest, TheRateCapMovesItsBytesASecondByItsOwnClock)
{
    constexpr std::int64_t kRate = 8 * 1048576;
    const QByteArray bytes(4 * kRate, 'r');
    QUrl url = store_->origin();
    url.setPath("/__dev/blob/rate");
    for (const QByteArray &method : { QByteArray("PUT"), QByteArray("GET") }) {
        SCOPED_TRACE(method.constData());
        std::atomic<std::int64_t> now_ms { 0 };
        store_->set_rate_clock([&] { return now_ms.load(); }, [&] { now_ms += 100; });
        store_->set_rate_limit(kRate);
        const CloudPeerRaw moved = CloudScriptedPeer::raw(url, method, {}, method == "PUT" ? bytes : QByteArray());
        store_->set_rate_limit(0);
        EXPECT_EQ(moved.status, 200);
        if (method == "GET") {
            EXPECT_EQ(moved.body, bytes);
        }
        const double seconds = double(now_ms.load()) / 1000.0;
        EXPECT_GT(seconds, 4.0 / 1.1);
        EXPECT_LT(seconds, 4.0 * 1.1);
    }
}

} // namespace vorlen::devservice::test::dev_cloud_object_store_test
