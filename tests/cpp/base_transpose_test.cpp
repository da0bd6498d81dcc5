// The strided copy: every element in C order, whatever the strides, and NCHW data written as NHWC.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "nimbat_base/transpose.hpp"

namespace {

using vusk::base::copy_in_c_order;
using vusk::base::describe_nchw_as_nhwc;
using vusk::base::is_c_order;
using vusk::base::StridedBytes;

// A tensor over a buffer of distinct bytes: `offset` is where its first element lies, so that negative
// strides stay inside the buffer.
struct StridedCase {
    // Becomes the test's name suffix through the generator passed at instantiation, so it must be
    // unique and made of letters, digits and underscores.
    std::string name;
    std::size_t item_size;
    std::vector<std::uint32_t> dims;
    // In bytes, one per axis; zero repeats an axis's data and a negative stride walks it
    // backwards.
    std::vector<std::int64_t> strides;
    // In bytes: with 4 elements at stride -4, an offset of 12 visits bytes 12, 8, 4 and 0.
    std::int64_t offset;
};

std::vector<std::uint8_t> distinct_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // The first 251 bytes all differ, since 7 is odd and i * 7 does not repeat modulo 256 there.
    // Further on, i / 251 shifts the pattern: byte 256 is 1, where byte 0 is 0.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// The product starts at one, so a tensor without axes has one element, while any axis of length
// zero gives none. The std::size_t start value also makes the product accumulate in that type.
std::size_t element_count(const std::vector<std::uint32_t>& dims) {
    return std::accumulate(dims.begin(), dims.end(), std::size_t{1}, std::multiplies<>());
}

// Element by element, counting the index in C order: what the copy must produce.
std::vector<std::uint8_t> reference_copy(const std::uint8_t* first, const StridedCase& c) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint32_t> index(c.dims.size(), 0);
    for (std::size_t e = 0; e < element_count(c.dims); ++e) {
        std::int64_t at = 0;
        for (std::size_t d = 0; d < c.dims.size(); ++d)
            at += static_cast<std::int64_t>(index[d]) * c.strides[d];
        out.insert(out.end(), first + at, first + at + c.item_size);
        // Steps the index like an odometer, last axis fastest: for dims {2, 3}, (0, 2) overflows
        // its last axis, resets it to 0 and carries to (1, 0). After the last element it wraps to
        // all zeros, and the element count ends the outer loop. With no axes the loop is skipped.
        for (std::size_t d = c.dims.size(); d-- > 0;) {
            if (++index[d] < c.dims[d]) break;
            index[d] = 0;
        }
    }
    return out;
}

class StridedCopy : public ::testing::TestWithParam<StridedCase> {};

TEST_P(StridedCopy, WritesEveryElementInCOrder) {
    const StridedCase& c = GetParam();
    // Must cover the furthest byte any case reaches from its offset; the five-channel case goes
    // furthest, ending at byte 120.
    const std::vector<std::uint8_t> buffer = distinct_bytes(4096);
    const std::uint8_t* first = buffer.data() + c.offset;
    const std::vector<std::uint8_t> expected = reference_copy(first, c);
    // One byte past the end shows a copy that writes too far.
    std::vector<std::uint8_t> out(expected.size() + 1, 0xEE);
    const StridedBytes src{first, static_cast<std::uint32_t>(c.dims.size()), c.dims.data(), c.strides.data()};
    copy_in_c_order(src, c.item_size, expected.size(), out.data());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end() - 1), expected);
    EXPECT_EQ(out.back(), 0xEE);
}

// The NHWC views keep the NCHW bytes and only reorder the axes: 1, 3, 4, 5 of one byte has strides
// 60, 20, 5, 1, so seen as 1, 4, 5, 3 it has 60, 5, 1, 20. The strides 999 and -5 belong to axes
// of length one, whose index stays 0, so they must not affect the result.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StridedCopy,
    ::testing::Values(StridedCase{"contiguous_float", 4, {2, 3}, {12, 4}, 0},
                      StridedCase{"nchw_seen_as_nhwc_three_channels", 1, {1, 4, 5, 3}, {60, 5, 1, 20}, 0},
                      StridedCase{"nchw_seen_as_nhwc_five_channels", 2, {2, 3, 2, 5}, {60, 4, 2, 12}, 0},
                      StridedCase{"last_axis_reversed", 4, {3, 4}, {16, -4}, 12},
                      StridedCase{"fortran_order", 8, {3, 4}, {8, 24}, 0},
                      StridedCase{"broadcast_row", 2, {4, 3}, {0, 2}, 0},
                      StridedCase{"every_other_column", 1, {2, 2, 3, 2}, {48, 24, 8, 2}, 0},
                      StridedCase{"axis_of_one_with_any_stride", 4, {1, 3, 1, 2}, {999, 8, -5, 4}, 0},
                      StridedCase{"rank_zero", 4, {}, {}, 8}),
    [](const auto& info) { return info.param.name; });

// A plain test may share the fixture's name because the parameterized suite is registered as
// Layouts/StridedCopy.
TEST(StridedCopy, AnEmptyTensorWritesNothing) {
    const std::vector<std::uint8_t> buffer = distinct_bytes(64);
    const std::vector<std::uint32_t> dims{3, 0, 4};
    const std::vector<std::int64_t> strides{1 << 30, 4, -(1 << 20)};  // never followed: no element
    std::vector<std::uint8_t> out(4, 0xEE);
    copy_in_c_order(StridedBytes{buffer.data(), 3, dims.data(), strides.data()}, 4, 0, out.data());
    EXPECT_EQ(out, std::vector<std::uint8_t>(4, 0xEE));
}

// (N, C, H, W, item size): the NHWC element (n, h, w, c) is the NCHW element (n, c, h, w).
class NchwToNhwc : public ::testing::TestWithParam<std::tuple<int, int, int, int, int>> {};

TEST_P(NchwToNhwc, EachPixelGetsItsChannelsSideBySide) {
    const auto [n, c, h, w, item] = GetParam();
    const std::size_t count = static_cast<std::size_t>(n * c * h * w);
    const std::vector<std::uint8_t> nchw = distinct_bytes(count * item);
    std::uint32_t dims[4] = {std::uint32_t(n), std::uint32_t(c), std::uint32_t(h), std::uint32_t(w)};
    std::int64_t strides[4] = {std::int64_t(c * h * w * item), std::int64_t(h * w * item),
                               std::int64_t(w * item), std::int64_t(item)};
    describe_nchw_as_nhwc(dims, strides);
    // With one channel or one pixel, the reordering only moves axes of length one past the others,
    // so the data may still be in C order and nothing is asserted.
    EXPECT_FALSE(c > 1 && h * w > 1 && is_c_order(dims, strides, 4, item));

    std::vector<std::uint8_t> nhwc(count * item);
    copy_in_c_order(StridedBytes{nchw.data(), 4, dims, strides}, item, nhwc.size(), nhwc.data());
    for (int in = 0; in < n; ++in)
        for (int ic = 0; ic < c; ++ic)
            for (int ih = 0; ih < h; ++ih)
                for (int iw = 0; iw < w; ++iw) {
                    // For shape 1, 3, 4, 5 with one-byte items, channel 1 of the pixel at h=1, w=2
                    // is read at (1 * 4 + 1) * 5 + 2 = 27 and expected at (1 * 5 + 2) * 3 + 1 =
                    // 22.
                    const std::size_t from =
                        static_cast<std::size_t>(((in * c + ic) * h + ih) * w + iw) * item;
                    const std::size_t to = static_cast<std::size_t>(((in * h + ih) * w + iw) * c + ic) * item;
                    ASSERT_EQ(0, std::memcmp(&nchw[from], &nhwc[to], item))
                        << "n=" << in << " c=" << ic << " h=" << ih << " w=" << iw;
                }
}

// The largest shape takes 128 bytes, so every source byte is different and a misplaced element
// cannot match by chance.
INSTANTIATE_TEST_SUITE_P(Shapes, NchwToNhwc,
                         ::testing::Values(std::make_tuple(1, 3, 4, 5, 1), std::make_tuple(2, 3, 2, 2, 4),
                                           std::make_tuple(1, 4, 3, 3, 2), std::make_tuple(1, 1, 4, 4, 8),
                                           std::make_tuple(2, 5, 1, 3, 4), std::make_tuple(1, 3, 1, 1, 1)));

// Strides are in bytes and must suit the item size of 4 that the test passes for every case.
struct OrderCase {
    std::string name;
    std::vector<std::uint32_t> dims;
    std::vector<std::int64_t> strides;
    bool c_order;
};

class COrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(COrder, AsNumPyDecidesIt) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(is_c_order(c.dims.data(), c.strides.data(), static_cast<std::uint32_t>(c.dims.size()), 4),
              c.c_order);
}

// Going from the last axis, the expected stride starts at 4 and grows by each length: {2, 3} needs
// {12, 4}, so 16 leaves a gap. The 7 on an axis of length one does not count, and without elements
// no stride does.
INSTANTIATE_TEST_SUITE_P(Strides, COrder,
                         ::testing::Values(OrderCase{"contiguous", {2, 3}, {12, 4}, true},
                                           OrderCase{"transposed", {3, 2}, {4, 12}, false},
                                           OrderCase{"axis_of_one_skipped", {2, 1, 3}, {12, 7, 4}, true},
                                           OrderCase{"no_elements", {2, 0, 3}, {1, 2, 3}, true},
                                           OrderCase{"broadcast", {2, 3}, {0, 4}, false},
                                           OrderCase{"gap_between_rows", {2, 3}, {16, 4}, false},
                                           OrderCase{"rank_zero", {}, {}, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
