// Core value and ownership types: packet classes, node ids, time arithmetic, Ptr, Callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Buffer.h"
#include "core/Bytes.h"
#include "core/Callback.h"
#include "core/Exception.h"
#include "core/NodeId.h"
#include "core/Packet.h"
#include "core/Ptr.h"
#include "core/ThreadMutex.h"
#include "core/TimeValue.h"

using namespace kestiv;

// Each case builds a packet whose header is the given bytes. Where a class is expected, the type
// is the first two header bytes read big-endian: {0x10, 0x01, 0xAA} gives 0x1001 and Net. A header
// under two bytes, or the pair 0x21 0x00, is expected to give type 0 and Unknown.
TEST(PacketTest, TypeAndClassOfHeaders) {
    struct Case {
        std::vector<u8> header;
        int type;
        Packet::PacketClass cls;
    };
    const Case cases[] = {
        {{}, 0, Packet::Unknown},
        {{0x79}, 0, Packet::Unknown},
        {{0x21, 0x00}, 0, Packet::Unknown},
        {{0x79, 0xFF}, 0x79FF, Packet::Donet},
        {{0x10, 0x01, 0xAA}, 0x1001, Packet::Net},
        {{0x47, 0x45}, 0x4745, Packet::HttpRequest},
        {{0x48, 0x54}, 0x4854, Packet::HttpResponse},
        {{0x50, 0x00}, 0x5000, Packet::MpegFrame},
        {{0x69, 0x01}, 0x6901, Packet::Stat},
        {{0x78, 0x05}, 0x7805, Packet::Scamp},
        {{0x30, 0x19}, 0x3019, Packet::Natt},
        {{0x20, 0x02}, 0x2002, Packet::Events},
    };
    for (const Case& c : cases) {
        // The length passed is the vector size, so the empty case passes length 0. Ptr releases
        // the packet at the end of each iteration.
        Ptr<Packet> p(new Packet(NodeId(), int(c.header.size()), c.header.data(), nullptr));
        EXPECT_EQ(p->type(), c.type);
        EXPECT_EQ(p->packetClass(), c.cls);
        // headerLength must echo the length given to the constructor, zero included.
        EXPECT_EQ(p->headerLength(), int(c.header.size()));
    }
    // classOf maps a bare type with no packet. 0x7A00 and 0x0FFF are expected Unknown, though
    // 0x79FF in the table above is Donet.
    EXPECT_EQ(Packet::classOf(0x7A00), Packet::Unknown);
    EXPECT_EQ(Packet::classOf(0x0FFF), Packet::Unknown);
    EXPECT_EQ(Packet::classOf(0x4745), Packet::HttpRequest);
}

// 76 is the largest header length accepted. 77 or a negative length must throw Exception. The
// array holds 80 bytes, so a read of 77 stays inside it.
TEST(PacketTest, RejectsHeaderLongerThanInlineSpace) {
    u8 header[80] = {0x79, 0x01};
    EXPECT_NO_THROW(Packet(NodeId(), 76, header, nullptr));
    EXPECT_THROW(Packet(NodeId(), 77, header, nullptr), Exception);
    EXPECT_THROW(Packet(NodeId(), -1, header, nullptr), Exception);
}

// The packet holds a reference to the payload rather than a copy. After construction the count is
// 2 (this Ptr and the packet's), and dropping the packet brings it back to 1.
TEST(PacketTest, SharesPayloadBuffer) {
    Ptr<Buffer> payload(new Buffer(3, "abc"));
    u8 header[2] = {0x50, 0x00};
    Ptr<Packet> p(new Packet(NodeId(), 2, header, payload));
    EXPECT_EQ(p->payload().get(), payload.get());
    EXPECT_EQ(payload->refcount(), 2);
    p.reset();
    EXPECT_EQ(payload->refcount(), 1);
}

// A NodeId with valid == 0 equals any other invalid one, whatever its other fields. It sorts
// before every valid id, even one whose fields are all zero.
TEST(NodeIdTest, EqualityAndOrder) {
    NodeId invalidA, invalidB(1, 2, 3);
    // The fields 1, 2, 3 stay set, and comparison must ignore them once valid is cleared.
    invalidB.valid = 0;
    NodeId zero(0, 0, 0);
    EXPECT_EQ(invalidA, invalidB);
    EXPECT_FALSE(invalidA < invalidB);
    EXPECT_FALSE(invalidB < invalidA);
    EXPECT_NE(invalidA, zero);
    EXPECT_TRUE(invalidA < zero);
    EXPECT_FALSE(zero < invalidA);

    // Valid ids compare in constructor-argument order: the first argument decides, then the
    // second, then the third.
    EXPECT_TRUE(NodeId(1, 9, 9) < NodeId(2, 0, 0));
    EXPECT_TRUE(NodeId(1, 1, 9) < NodeId(1, 2, 0));
    EXPECT_TRUE(NodeId(1, 1, 1) < NodeId(1, 1, 2));
    // 0x80000000 is negative as a signed 32-bit value, so a signed compare would reverse this
    // order.
    EXPECT_TRUE(NodeId(0x7FFFFFFF, 0, 0) < NodeId(0x80000000, 0, 0));  // unsigned compare
    EXPECT_EQ(NodeId(5, 6, 7), NodeId(5, 6, 7));
}

TEST(NodeIdTest, WireAndTextForms) {
    const u8 wire[8] = {0x0A, 0x00, 0x00, 0x01, 0x1F, 0x40, 0x1F, 0x41};
    NodeId id = NodeId::fromWire(wire);
    EXPECT_EQ(id.valid, 1);
    EXPECT_EQ(id.ip, 0x0A000001u);
    EXPECT_EQ(id.dPort, 8000);
    EXPECT_EQ(id.cPort, 8001);
    EXPECT_EQ(id.toString(), "10.0.0.1:8001,8000");
    u8 back[8];
    id.toWire(back);
    EXPECT_EQ(std::vector<u8>(back, back + 8), std::vector<u8>(wire, wire + 8));

    // The socket address carries cPort, not dPort, in network byte order.
    sockaddr_in sa = id.toSockAddr();
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x0A000001u);
    EXPECT_EQ(ntohs(sa.sin_port), 8001);

    const u8 big[8] = {0, 0, 0, 1, 0, 0, 0, 2};
    // ntoh64 reads eight bytes big-endian: high word 1 and low word 2 give (1 << 32) | 2.
    EXPECT_EQ(ntoh64(big), (u64(1) << 32) | 2);
}

// Addition that would pass the u64 range gives Never, and Never plus anything stays Never.
// Subtraction stops at zero instead of wrapping.
TEST(TimeValueTest, SaturatingArithmetic) {
    const TimeValue never = TimeValue::Never;
    EXPECT_EQ(never + TimeValue(1), never);
    EXPECT_EQ(TimeValue(~u64(0) - 1) + TimeValue(5), never);
    EXPECT_EQ(TimeValue(5) - TimeValue(7), TimeValue(0));
    EXPECT_EQ(TimeValue(7) - TimeValue(5), TimeValue(2));
    // plusMilliseconds scales to microseconds before adding: 1 + 2 * 1000 = 2001.
    EXPECT_EQ(TimeValue(1).plusMilliseconds(2), TimeValue(2001));
    // (~0 / 1000 + 1) * 1000 already exceeds u64, so the multiplication itself must saturate, not
    // only the sum.
    EXPECT_EQ(TimeValue(0).plusMilliseconds(~u64(0) / 1000 + 1), never);  // product overflow
    EXPECT_EQ(TimeValue::fromSeconds(~u64(0)), never);
}

// now() is expected to be a whole number of milliseconds in microseconds, and beyond a fixed
// epoch-seconds bound.
TEST(TimeValueTest, NowHasMillisecondResolution) {
    TimeValue t = TimeValue::now();
    EXPECT_EQ(t.micros() % 1000, 0u);
    EXPECT_GT(t.micros(), u64(1700000000) * 1000000);
}

// what() is "location:line: message", followed by a "Stack dump: " line that is empty here.
TEST(ExceptionTest, TextHasLocationAndEmptyDump) {
    Exception e("bad state", "lib/Connector", 50);
    EXPECT_STREQ(e.what(), "lib/Connector:50: bad state\nStack dump: \n\n");
}

namespace {

// Logs into the test's vector, so the test can check that releaseHook runs before the destructor
// on the last release.
struct Counted : PtrInterface<Counted> {
    explicit Counted(std::vector<std::string>* log) : log_(log) {}
    void releaseHook() override { log_->push_back("hook"); }
    ~Counted() override { log_->push_back("dtor"); }
    std::vector<std::string>* log_;
};

}  // namespace

TEST(PtrTest, SelfAssignmentAndReleaseOrder) {
    std::vector<std::string> log;
    Ptr<Counted> p(new Counted(&log));
    // Self-assignment, both directly and through the raw pointer of the same object, must keep the
    // count at 1 and must not release the object.
    p = p;
    Ptr<Counted>& alias = p;
    p = alias.get();
    EXPECT_EQ(p->refcount(), 1);
    EXPECT_TRUE(log.empty());
    // The copy raises the count. After p.reset(), q is the only owner, so nothing is logged yet.
    Ptr<Counted> q = p;
    p.reset();
    EXPECT_TRUE(log.empty());
    // Dropping the last reference logs the hook first and then the destructor.
    q = nullptr;
    EXPECT_EQ(log, (std::vector<std::string>{"hook", "dtor"}));
}

// equals compares length and bytes. A prefix is unequal in both directions, and two empty buffers
// are equal.
TEST(BufferTest, Equals) {
    Ptr<Buffer> a(new Buffer(3, "abc")), b(new Buffer(3, "abc")), c(new Buffer(2, "ab"));
    Ptr<Buffer> e1(new Buffer(0)), e2(new Buffer(0));
    EXPECT_TRUE(a->equals(b));
    EXPECT_FALSE(a->equals(c));
    EXPECT_FALSE(c->equals(a));
    EXPECT_TRUE(e1->equals(e2));
}

namespace {

// The virtual base gives Owner a base class ahead of its own fields, so the member callback must
// reach Owner's fields through the right object address.
struct Base1 {
    virtual ~Base1() = default;
    int pad = 1;
};
struct Owner : Base1 {
    int sum = 0;
    void add(int v) { sum += v; }
    int twice(int v) const { return 2 * v + sum; }
    int twiceMut(int v) { return twice(v); }
};

}  // namespace

// The static_assert pins the callback to exactly two pointers' worth of storage, so calling a
// member function needs no allocation.
TEST(CallbackTest, CallsMemberOnOwnerWithoutAllocation) {
    Owner owner;
    Callback<void(int)> cb = makeCallback<&Owner::add>(&owner);
    static_assert(sizeof(cb) == 2 * sizeof(void*));
    ASSERT_TRUE(cb);
    cb(3);
    cb(4);
    // The two calls accumulate: 3 + 4 = 7.
    EXPECT_EQ(owner.sum, 7);
    auto r = makeCallback<&Owner::twiceMut>(&owner);
    // twiceMut forwards to twice with sum at 7, giving 2 * 1 + 7 = 9.
    EXPECT_EQ(r(1), 9);
    // A default-constructed callback tests false and reports a null object.
    Callback<void(int)> empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.object(), nullptr);
}

// be16 takes 0x1234 and leaves three bytes. be32 needs four, so it returns 0 and marks the reader
// failed. After that, reads return 0 and remaining() reports 0.
TEST(ByteReaderTest, FailsCleanlyPastTheEnd) {
    const u8 bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    ByteReader r(bytes, sizeof bytes);
    EXPECT_EQ(r.be16(), 0x1234);
    EXPECT_EQ(r.be32(), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8_(), 0);
    EXPECT_EQ(r.remaining(), 0u);
}

// The guards lock the same mutex twice on one thread. A non-recursive mutex would deadlock here,
// so reaching SUCCEED is the check.
TEST(ThreadMutexTest, IsRecursive) {
    ThreadMutex m;
    Guard<ThreadMutex> outer(m);
    Guard<ThreadMutex> inner(m);
    SUCCEED();
}
