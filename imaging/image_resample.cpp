/*
 * Resizes a picture by treating width and height as two separate one-dimensional problems.
 * axis_taps works out, once per axis, which source pixels feed each target index and with what
 * weight. resample applies the horizontal weights to every source row, keeps the result as floats,
 * then applies the vertical weights to those rows; rounding to whole samples happens only at the
 * final write. resize_picture picks the 8-bit or 16-bit instance, while thumbnail_size is separate
 * arithmetic that gives a caller the size to ask for.
 */
#include "imaging/image_resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tekamo {

namespace {

// For each target index along one axis: the first source index and its run of weights, which
// add up to 1.
struct AxisTaps {
    std::vector<std::uint32_t> first;
    // The weights of target i are those from offset[i] up to, not including, offset[i + 1];
    // axis_taps puts in the leading 0.
    std::vector<std::uint32_t> offset;  // into `weights`; one more entry than targets
    std::vector<float> weights;
};

// Each target pixel covers `scale` source pixels, and a source pixel's weight is its covered part
// divided by scale. From 5 to 2 the scale is 2.5: target 0 covers 0 to 2.5 with weights 0.4, 0.4,
// 0.2, and target 1 starts at pixel 2 with 0.2, 0.4, 0.4.
void box_taps(std::uint32_t source, std::uint32_t target, AxisTaps& taps) {
    const double scale = static_cast<double>(source) / target;
    for (std::uint32_t i = 0; i < target; ++i) {
        const double low = i * scale;
        // The product can round to slightly above source at the last target, and ceil would then
        // reach one pixel too far.
        const double high = std::min<double>((i + 1) * scale, source);
        const auto begin = static_cast<std::uint32_t>(low);
        const auto end = std::min(static_cast<std::uint32_t>(std::ceil(high)), source);
        taps.first.push_back(begin);
        for (std::uint32_t j = begin; j < end; ++j) {
            const double share = std::min<double>(high, j + 1) - std::max<double>(low, j);
            taps.weights.push_back(static_cast<float>(share / scale));
        }
        taps.offset.push_back(static_cast<std::uint32_t>(taps.weights.size()));
    }
}

void linear_taps(std::uint32_t source, std::uint32_t target, AxisTaps& taps) {
    const double scale = static_cast<double>(source) / target;
    for (std::uint32_t i = 0; i < target; ++i) {
        // Pixel centres lie at half positions, hence the shifts by 0.5. From 2 to 4 the centres
        // are -0.25, 0.25, 0.75 and 1.25; clamping makes the outer ones 0 and 1, so edges repeat
        // the border pixel.
        const double centre = std::clamp((i + 0.5) * scale - 0.5, 0.0, source - 1.0);
        const auto left = static_cast<std::uint32_t>(centre);
        const auto right_share = static_cast<float>(centre - left);
        taps.first.push_back(left);
        taps.weights.push_back(1.0f - right_share);
        // The last source pixel has no right neighbour. The clamp has made right_share 0 there, so
        // the single weight is still 1.
        if (left + 1 < source) {
            taps.weights.push_back(right_share);
        }
        taps.offset.push_back(static_cast<std::uint32_t>(taps.weights.size()));
    }
}

AxisTaps axis_taps(std::uint32_t source, std::uint32_t target) {
    AxisTaps taps;
    taps.offset.push_back(0);
    // Equal sizes go to linear_taps, where scale 1 puts each centre exactly on its own pixel and
    // the axis is copied unchanged.
    if (target < source) {
        box_taps(source, target, taps);
    } else {
        linear_taps(source, target, taps);
    }
    return taps;
}

template <std::size_t SampleBytes>
float read_sample(const std::uint8_t* at) {
    if constexpr (SampleBytes == 1) {
        return at[0];
    } else {
        // 16-bit samples are stored high byte first, as PNG does; write_sample must keep the same
        // order.
        return static_cast<float>((unsigned{at[0]} << 8) | at[1]);
    }
}

template <std::size_t SampleBytes>
void write_sample(std::uint8_t* at, float value) {
    constexpr float kMax = SampleBytes == 1 ? 255.0f : 65535.0f;
    // The clamp keeps the conversion to unsigned and the later narrowing within the sample's
    // range.
    const auto whole = static_cast<unsigned>(std::clamp(std::round(value), 0.0f, kMax));
    if constexpr (SampleBytes == 1) {
        at[0] = static_cast<std::uint8_t>(whole);
    } else {
        at[0] = static_cast<std::uint8_t>(whole >> 8);
        at[1] = static_cast<std::uint8_t>(whole & 0xff);
    }
}

// Rows first (into floats), then columns; both passes walk memory in order.
template <std::size_t SampleBytes>
void resample(const Picture& source, Picture& target) {
    const std::size_t channels = channel_count(source.color);
    const AxisTaps across = axis_taps(source.width, target.width);
    const AxisTaps down = axis_taps(source.height, target.height);
    const std::size_t in_row = source.width * channels;
    const std::size_t out_row = target.width * channels;

    std::vector<float> row(in_row);
    // Target width by source height. The zeros it starts with are needed, since the loop below
    // adds into it.
    std::vector<float> narrowed(out_row * source.height);
    for (std::uint32_t y = 0; y < source.height; ++y) {
        const std::uint8_t* in = source.pixels.data() + y * in_row * SampleBytes;
        for (std::size_t i = 0; i < in_row; ++i) {
            row[i] = read_sample<SampleBytes>(in + i * SampleBytes);
        }
        float* out = narrowed.data() + y * out_row;
        for (std::uint32_t x = 0; x < target.width; ++x) {
            const float* from = row.data() + across.first[x] * channels;
            for (std::uint32_t t = across.offset[x]; t < across.offset[x + 1]; ++t) {
                const float weight = across.weights[t];
                for (std::size_t c = 0; c < channels; ++c) {
                    out[x * channels + c] += weight * from[c];
                }
                from += channels;
            }
        }
    }

    std::vector<float> sum(out_row);
    for (std::uint32_t y = 0; y < target.height; ++y) {
        // One row of sums is reused for all target rows, so it must be cleared each time.
        std::fill(sum.begin(), sum.end(), 0.0f);
        const float* from = narrowed.data() + down.first[y] * out_row;
        for (std::uint32_t t = down.offset[y]; t < down.offset[y + 1]; ++t, from += out_row) {
            const float weight = down.weights[t];
            for (std::size_t i = 0; i < out_row; ++i) {
                sum[i] += weight * from[i];
            }
        }
        std::uint8_t* out = target.pixels.data() + y * out_row * SampleBytes;
        for (std::size_t i = 0; i < out_row; ++i) {
            write_sample<SampleBytes>(out + i * SampleBytes, sum[i]);
        }
    }
}

}  // namespace

// 1600 by 900 in a box of 400 gives ratios 0.25 and 0.44; the smaller yields 400 by 225. For 1000
// by 1 the height would round to 0, so it is raised to 1.
ImageSize thumbnail_size(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
    const double ratio =
        std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
    const auto scaled = [ratio](std::uint32_t side) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(side * ratio)));
    };
    return {scaled(width), scaled(height)};
}

Picture resize_picture(const Picture& source, std::uint32_t width, std::uint32_t height) {
    Picture target{width, height, source.color, {}};
    target.pixels.resize(std::size_t{width} * height * bytes_per_pixel(source.color));
    if (bytes_per_sample(source.color) == 2) {
        resample<2>(source, target);
    } else {
        resample<1>(source, target);
    }
    return target;
}

}  // namespace tekamo
