// The engine under a hook that stops the work outside the payload (whose
// rounds format_threads_test covers): at every identity tried on a header's
// stanzas, at every stanza written, in scrypt, and while an armored payload
// is counted. A stopped driver fails with a message that ends in
// "interrupted" and releases no plaintext; a hook that never stops sees
// the stage's work counted and changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "format_testutil.h"

using namespace ftest;

namespace {

struct stagehook {
    int32_t stage;   // the stage followed; the others go on
    int stopat = 0;  // the call of that stage that stops the work (0: none)
    std::vector<uint64_t> done, total;
};

int stophook(void *arg, int32_t stage, uint64_t done, uint64_t total)
{
    stagehook *h = static_cast<stagehook *>(arg);
    if (stage != h->stage)
        return 0;
    h->done.push_back(done);
    h->total.push_back(total);
    return (int)h->done.size() == h->stopat;
}

bool endswith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Interrupt, DriversStopWhereTheHookSays)
{
    bytes plain = pattern(100000, 3);
    // Decryption: three stanzas for others, then ours; four identities
    // that match nothing, then ours: 5 + 5 + 5 + 5 identities tried.
    std::vector<keypair> others = {newkey(), newkey(), newkey()}, wrong, ours = {newkey()};
    for (int i = 0; i < 4; i++)
        wrong.push_back(newkey());
    bytes tox = encrypt(plain, pubs({others[0], others[1], others[2], ours[0]})).out;
    keyring xring = x25519ring(secrets({wrong[0], wrong[1], wrong[2], wrong[3], ours[0]}));
    // Hybrid: one stanza for another key, then ours; two identities that
    // match nothing, then ours: 3 + 3.
    keyring pqring;
    for (int i = 0; i < 3; i++)
        pqring.pq.push_back(newpq());
    pqidentity other = newpq();
    bytes pqto(other.recipient, other.recipient + PQ_RECIPIENT_SIZE);
    pqto.insert(pqto.end(), pqring.pq[2].recipient, pqring.pq[2].recipient + PQ_RECIPIENT_SIZE);
    bytes topq = encrypt(plain, recipientset{nullptr, 0, pqto.data(), 2}).out;
    bytes fiverx = pubs({newkey(), newkey(), newkey(), newkey(), newkey()});
    bytes topass = encrypt_pass(plain, "pass", 12).out;
    ASSERT_FALSE(tox.empty() || topq.empty() || topass.empty());

    struct drivercase {
        const char *name;
        int32_t stage;
        uint64_t calls;  // calls of the stage when nothing stops
        uint64_t total;  // the total the hook is told
        std::function<outcome()> run;
        bool decrypts;
    };
    const drivercase cases[] = {
        {"X25519 identities", JOB_HEADER, 20, 0, [&] { return decrypt(tox, xring); }, true},
        {"hybrid identities", JOB_HEADER, 6, 0, [&] { return decrypt(topq, pqring); }, true},
        {"stanzas written", JOB_HEADER, 5, 5, [&] { return encrypt(plain, fiverx); }, false},
        {"scrypt, encrypting", JOB_SCRYPT, 7, 8192,
         [&] { return encrypt_pass(plain, "pass", 12); }, false},
        {"scrypt, decrypting", JOB_SCRYPT, 7, 8192, [&] { return decrypt_pass(topass, "pass"); },
         true},
    };
    for (const drivercase &c : cases) {
        for (uint64_t stopat : {(uint64_t)0, (uint64_t)1, c.calls / 2 + 1, c.calls}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", stop at " << stopat);
            stagehook h;
            h.stage = c.stage;
            h.stopat = (int)stopat;
            engineconfig ec(1, 32, 16, stophook, &h);
            outcome r = c.run();
            EXPECT_EQ(h.total, std::vector<uint64_t>(h.done.size(), c.total));
            if (stopat == 0) {
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(h.done.size(), c.calls);
                EXPECT_EQ(h.done.back(), c.stage == JOB_SCRYPT ? c.total : c.calls);
                if (c.decrypts) {
                    EXPECT_TRUE(r.out == plain);
                }
                continue;
            }
            EXPECT_TRUE(endswith(r.err, "interrupted")) << r.err;
            EXPECT_EQ(h.done.size(), stopat);
            if (c.decrypts) {
                EXPECT_TRUE(r.out.empty()) << "no plaintext released";
            }
        }
    }
}

// Counting an armored payload (to size the output, or for inspection)
// reads it all: the hook runs every 2 MiB, and a stop ends the count.
TEST(Interrupt, CountingStopsWhereTheHookSays)
{
    bytes plain = pattern(5 << 20, 4);
    bytes armored = encrypt(plain, pubs({newkey()}), 1).out;
    for (int stopat : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "stop at " << stopat);
        stagehook h;
        h.stage = JOB_COUNT;
        h.stopat = stopat;
        jobctl job = {1, stophook, &h};
        int32_t fd = memopen_read(armored.data(), armored.size());
        ibuf &ib = inbuf();
        ibinit(&ib, fd);
        ib.capture = 0;
        ib.job = &job;
        eclear();
        int64_t size = plainsize(&ib);
        ibfree(&ib);
        memclose(fd);
        if (stopat) {
            EXPECT_EQ(size, -1);
            EXPECT_STREQ(ebuf, "interrupted");
            EXPECT_EQ(h.done.size(), 1u);
        } else {
            EXPECT_EQ(size, (int64_t)plain.size());
            EXPECT_EQ(h.done.size(), 2u) << "every 2 MiB of the 5 MiB payload";
        }
    }
}

}  // namespace
