// The C++ layer: a received message is released exactly once, by whoever holds it last.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <plait.hpp>

#include "harness.h"

namespace {

constexpr tarn_addr rx_addr{0x01000000, 800};
constexpr tarn_addr tx_addr{0x40, 801};

} // namespace

TEST(CppLayer, AReceivedMessageIsDroppedOnceByItsLastOwner)
{
    plait::queue rx(rx_addr), tx(tx_addr);
    ASSERT_TRUE(rx.is_open());
    ASSERT_TRUE(tx.is_open());
    std::vector<uint8_t> bytes = harness::pattern(3 * PLAIT_MAX_FRAG_DATA - 5, 4);
    plait_iovec pieces[] = {plait::piece(bytes.data(), 1000),
                            plait::piece(bytes.data() + 1000, uint32_t(bytes.size() - 1000))};
    ASSERT_TRUE(plait::send(tx.get(), rx_addr, 9, pieces).ok());

    plait::message kept;
    {
        plait::gathered g = plait::receive(rx.get(), 5000);
        ASSERT_TRUE(g.status.ok()) << g.status.name();
        ASSERT_TRUE(g.whole.has_value());
        std::span<const std::byte> data = g.whole->payload();
        ASSERT_EQ(data.size(), bytes.size());
        EXPECT_EQ(std::memcmp(data.data(), bytes.data(), bytes.size()), 0);
        EXPECT_EQ(g.whole->source().node, tx_addr.node);
        kept = std::move(*g.whole);
        EXPECT_FALSE(*g.whole); // the moved-from one holds nothing and drops nothing
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(tarn_live_count(rx.get()), 3u); // the bucket holds its three fragments
    EXPECT_TRUE(kept.drop().ok());
    EXPECT_TRUE(kept.drop().ok()); // nothing held any more: nothing to release
    EXPECT_EQ(tarn_live_count(rx.get()), 0u);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
}

TEST(CppLayer, ARefusedRecordStaysTheCallers)
{
    plait::queue rx(rx_addr), tx(tx_addr);
    harness::frag f;
    f.opc_ver = 0; // not a plait message
    tarn_msg sent{};
    std::vector<uint8_t> bytes = harness::frag_bytes(f, tx_addr.sap);
    tarn_iovec iov{bytes.data(), uint32_t(bytes.size())};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.iov = &iov;
    attrs.iov_count = 1;
    ASSERT_GE(tarn_send(tx.get(), rx_addr, 3, 0, 0, &sent, nullptr, &attrs), 0);
    tarn_drop(tx.get(), &sent);
    tarn_msg m{};
    ASSERT_EQ(tarn_recv(rx.get(), &m, 5000), 0);
    plait::gathered g = plait::gather(rx.get(), m);
    EXPECT_EQ(g.status.code, PLAIT_ERR_NOT_PLAIT);
    EXPECT_FALSE(g.whole.has_value());
    EXPECT_EQ(tarn_drop(rx.get(), &m), 0); // the record was left as it was
}
