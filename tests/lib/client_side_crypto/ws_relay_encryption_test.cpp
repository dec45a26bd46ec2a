/*
 * Checks relay frames, which consist of a 12-byte header, the AES-GCM ciphertext and a 16-byte
 * tag. The header goes into the associated data and its chunk index into the IV, so a frame opens
 * only under the header it was sealed with. Sealing and opening each exist as one call on a whole
 * frame and as separate steps, and the tests hold these paths against each other. The remaining
 * tests cover header parsing, key sizes, base64 decoding and key generation.
 */
#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/ws_relay_encryption.h"

#include "test_support.h"

#include <gtest/gtest.h>

using namespace vorlen::crypto;
using vorlen::test::to_hex;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes key32()
{
    return Bytes(32, 0x5A);
}

// Yields 7, 38, 69 and so on modulo 256. As 31 is odd, no value repeats within 256 bytes, so
// shifted or swapped data is noticed.
Bytes pattern(std::size_t size)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return out;
}

// Version is left at its default, which sealing accepts; tests for other versions set it
// afterwards.
VfHeader header_of(std::uint8_t flags, std::uint32_t index, std::uint32_t length)
{
    VfHeader header;
    header.flags = flags;
    header.chunk_index = index;
    header.plaintext_length = length;
    return header;
}

// The buffer must be exactly 28 bytes longer than the plaintext, because sealing refuses any other
// output size.
Bytes seal(const Bytes &key, const VfHeader &header, const Bytes &plaintext)
{
    Bytes frame(plaintext.size() + kRelayFrameOverheadBytes);
    EXPECT_TRUE(encrypt_relay_frame_into(key, header, plaintext, frame));
    return frame;
}

// Opens the frame through both receiving paths and fails the test if they disagree, so each
// refusal tested with it holds for both.
bool opens(const Bytes &key, const VfHeader &expected, const Bytes &frame)
{
    Bytes out(expected.plaintext_length);
    const bool direct = decrypt_relay_frame_into(key, expected, frame, out);
    HandleFrameResult result;
    const bool handled = handle_frame_with_parsed_header(key, expected, frame, result);
    EXPECT_EQ(direct, handled);
    return direct && handled;
}

} // namespace

TEST(RelayFrame, EmptyFinalFrameIs28BytesAndOpens)
{
    const VfHeader header = header_of(1, 7, 0);
    const Bytes frame = seal(key32(), header, Bytes());
    ASSERT_EQ(frame.size(), 28u);
    // Reads as 'V' 'F', version 2, flags 1, index 7 and length 0, with both numbers as four
    // big-endian bytes.
    EXPECT_EQ(to_hex(Bytes(frame.begin(), frame.begin() + 12)), "564602010000000700000000");

    VfHeader parsed;
    ASSERT_TRUE(parse_header(frame.data(), frame.size(), parsed));
    EXPECT_EQ(parsed, header);
    HandleFrameResult result;
    // Old content shows that the plaintext is replaced, not appended to.
    result.plaintext = {1, 2, 3};
    ASSERT_TRUE(handle_frame_with_parsed_header(key32(), parsed, frame, result));
    EXPECT_TRUE(result.is_final);
    EXPECT_EQ(result.chunk_index, 7u);
    EXPECT_TRUE(result.plaintext.empty());
    Bytes out;
    EXPECT_TRUE(decrypt_relay_frame_into(key32(), parsed, frame, out));
}

TEST(RelayFrame, IvAadAndBothSealingPathsAgree)
{
    // The IV is eight zero bytes and the big-endian chunk index. GCM needs a new IV for each
    // message under a key, so an index must not be used twice with the same key.
    EXPECT_EQ(to_hex(make_relay_iv_for_chunk(0x01020304)), "000000000000000001020304");
    const VfHeader header = header_of(0, 0x01020304, 5);
    const Bytes aad = make_frame_aad(header);
    ASSERT_EQ(aad.size(), kRelayFrameAadBytes);
    const auto &label = labels::k_relay_frame_aad_domain;
    // The associated data is a 25-byte label followed by the 12 header bytes as they appear on the
    // wire.
    EXPECT_EQ(std::string(aad.begin(), aad.begin() + 25), std::string(label));
    EXPECT_EQ(to_hex(Bytes(aad.begin() + 25, aad.end())), "564602000102030400000005");

    const Bytes plaintext = pattern(5);
    Bytes body;
    ASSERT_TRUE(encrypt_chunk(key32(), header, plaintext, body));
    // The stepwise result can equal the direct one because the IV is derived from the index and
    // nothing is random.
    EXPECT_EQ(build_frame(header, body), seal(key32(), header, plaintext));
    Bytes opened;
    ASSERT_TRUE(decrypt_chunk(key32(), header, body, opened));
    EXPECT_EQ(opened, plaintext);
    // build_frame only joins its inputs: without a body it returns the bare header, which is too
    // short to open.
    EXPECT_EQ(build_frame(header, Bytes()).size(), 12u);
}

TEST(RelayFrame, ParseHeaderTable)
{
    struct Case
    {
        const char *name;
        Bytes wire;
        bool valid;
    };
    // The highest index is valid only with the final flag, since an ordinary frame there would
    // leave no index for a following one. The valid entries announce 256 plaintext bytes without
    // carrying them, so parsing looks at the header alone and does not check that a body follows.
    const Case cases[] = {
        {"ordinary", {'V', 'F', 2, 0, 0, 0, 0, 1, 0, 0, 1, 0}, true},
        {"final", {'V', 'F', 2, 1, 0, 0, 0, 1, 0, 0, 1, 0}, true},
        {"final at index max", {'V', 'F', 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, true},
        {"ordinary at index max", {'V', 'F', 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, false},
        {"version 1", {'V', 'F', 1, 0, 0, 0, 0, 1, 0, 0, 1, 0}, false},
        {"version 3", {'V', 'F', 3, 0, 0, 0, 0, 1, 0, 0, 1, 0}, false},
        {"flags 2", {'V', 'F', 2, 2, 0, 0, 0, 1, 0, 0, 1, 0}, false},
        {"flags 3", {'V', 'F', 2, 3, 0, 0, 0, 1, 0, 0, 1, 0}, false},
        {"magic 0", {'W', 'F', 2, 0, 0, 0, 0, 1, 0, 0, 1, 0}, false},
        {"magic 1", {'V', 'G', 2, 0, 0, 0, 0, 1, 0, 0, 1, 0}, false},
        {"11 bytes", {'V', 'F', 2, 0, 0, 0, 0, 1, 0, 0, 1}, false},
        {"empty", {}, false},
    };
    for (const auto &c : cases) {
        VfHeader header;
        EXPECT_EQ(parse_header(c.wire.data(), c.wire.size(), header), c.valid) << c.name;
    }
    VfHeader header;
    // Eight different bytes reveal a wrong byte order or swapped fields.
    const Bytes wire = {'V', 'F', 2, 0, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D};
    ASSERT_TRUE(parse_header(wire.data(), wire.size(), header));
    EXPECT_EQ(header.chunk_index, 0x01020304u);
    EXPECT_EQ(header.plaintext_length, 0x0A0B0C0Du);
}

TEST(RelayFrame, SealingRefusesInvalidHeadersAndSizes)
{
    const Bytes plaintext = pattern(4);
    struct Case
    {
        const char *name;
        VfHeader header;
        std::size_t out_size;
    };
    VfHeader version1 = header_of(0, 1, 4);
    version1.version = 1;
    VfHeader version3 = header_of(0, 1, 4);
    version3.version = 3;
    // Four plaintext bytes need 4 + 28 = 32 output bytes. In "length differs" the output of 33
    // suits the announced length of 5, so the mismatch with the plaintext is the only fault left.
    const Case cases[] = {
        {"version 1", version1, 32},
        {"version 3", version3, 32},
        {"flags 2", header_of(2, 1, 4), 32},
        {"ordinary at index max", header_of(0, 0xFFFFFFFF, 4), 32},
        {"length differs", header_of(0, 1, 5), 33},
        {"output one short", header_of(0, 1, 4), 31},
        {"output one long", header_of(0, 1, 4), 33},
    };
    for (const auto &c : cases) {
        Bytes out(c.out_size);
        EXPECT_FALSE(encrypt_relay_frame_into(key32(), c.header, plaintext, out)) << c.name;
        Bytes body;
        // encrypt_chunk sizes its own output, so only the cases that fail because of the header
        // apply to it.
        if (c.header.plaintext_length == 4 && c.out_size == 32) {
            EXPECT_FALSE(encrypt_chunk(key32(), c.header, plaintext, body)) << c.name;
        }
    }
    Bytes out(32);
    EXPECT_TRUE(encrypt_relay_frame_into(key32(), header_of(1, 0xFFFFFFFF, 4), plaintext, out));
    EXPECT_FALSE(encrypt_relay_frame_into(Bytes(24, 1), header_of(0, 1, 4), plaintext, out));
}

// Every byte of a sealed frame matters: the header through the associated data and the
// header comparison, the body through the tag.
TEST(RelayFrame, OpeningRefusesEveryChangedByte)
{
    const VfHeader header = header_of(0, 9, 20);
    const Bytes frame = seal(key32(), header, pattern(20));
    ASSERT_TRUE(opens(key32(), header, frame));

    // The frame has 48 bytes: 12 of header, 20 of ciphertext and 16 of tag.
    for (std::size_t at = 0; at < frame.size(); ++at) {
        Bytes changed = frame;
        changed[at] ^= 0x01;
        EXPECT_FALSE(opens(key32(), header, changed)) << "frame byte " << at;
        // The receiver normally parses the header from the same bytes it then opens.
        VfHeader parsed;
        // Of the header bytes, 3 to 7 get this far: a flipped magic or version byte does not
        // parse, and a flipped length byte changes the announced length. For the flags and index
        // bytes the parsed header matches the frame, so the header comparison cannot refuse it and
        // decryption must.
        if (at < 12 && parse_header(changed.data(), changed.size(), parsed)
            && parsed.plaintext_length == header.plaintext_length) {
            EXPECT_FALSE(opens(key32(), parsed, changed)) << "reparsed byte " << at;
        }
    }

    // Only the expected header changed: refused by the header comparison.
    EXPECT_FALSE(opens(key32(), header_of(1, 9, 20), frame));
    EXPECT_FALSE(opens(key32(), header_of(0, 10, 20), frame));
    // Replayed under another index, with a matching header: the associated data differs.
    Bytes replayed = frame;
    replayed[7] = 10;
    EXPECT_FALSE(opens(key32(), header_of(0, 10, 20), replayed));
    // One byte more or less than length + 28.
    Bytes longer = frame;
    longer.push_back(0);
    EXPECT_FALSE(opens(key32(), header, longer));
    EXPECT_FALSE(opens(key32(), header, Bytes(frame.begin(), frame.end() - 1)));
    // Wrong key, and a key of a size GCM does not take.
    EXPECT_FALSE(opens(Bytes(32, 0x5B), header, frame));
    EXPECT_FALSE(opens(Bytes(24, 0x5A), header, frame));
    // A wrong output size.
    Bytes out(19);
    EXPECT_FALSE(decrypt_relay_frame_into(key32(), header, frame, out));
    // Too short to carry a header at all.
    HandleFrameResult result;
    EXPECT_FALSE(handle_frame_with_parsed_header(key32(), header,
                                                 Bytes(frame.begin(), frame.begin() + 12),
                                                 result));
}

TEST(RelayFrame, Aes128KeysWorkAndOtherSizesAreRefused)
{
    const Bytes key16(16, 0x21);
    const VfHeader header = header_of(1, 0, 100);
    const Bytes plaintext = pattern(100);
    const Bytes frame = seal(key16, header, plaintext);
    HandleFrameResult result;
    ASSERT_TRUE(handle_frame_with_parsed_header(key16, header, frame, result));
    EXPECT_EQ(result.plaintext, plaintext);
    // The same fill byte at 32 bytes selects AES-256 and is a different key, so the frame stays
    // closed.
    EXPECT_FALSE(opens(Bytes(32, 0x21), header, frame));

    const auto iv = make_relay_iv_for_chunk(0);
    Bytes out;
    // The sizes lie next to 16 and 32. AES itself also has 24-byte keys, but they are refused
    // here.
    for (std::size_t size : {0, 15, 17, 24, 31, 33}) {
        const Bytes key(size, 1);
        EXPECT_FALSE(encrypt_chunk_gcm(key.data(), key.size(), iv.data(), iv.size(), {},
                                       plaintext.data(), plaintext.size(), out))
            << size;
    }
    Bytes sealed;
    // A null plaintext with length 0 is valid input and yields just the 16-byte tag.
    ASSERT_TRUE(encrypt_chunk_gcm(key16.data(), 16, iv.data(), iv.size(), {}, nullptr, 0,
                                  sealed));
    EXPECT_EQ(sealed.size(), 16u);
    EXPECT_TRUE(decrypt_chunk_gcm(key16.data(), 16, iv.data(), iv.size(), {}, sealed.data(),
                                  sealed.size(), out));
    EXPECT_TRUE(out.empty());
    // 15 bytes cannot hold a tag, so this must be refused before a plaintext length is taken as
    // size minus 16.
    EXPECT_FALSE(decrypt_chunk_gcm(key16.data(), 16, iv.data(), iv.size(), {}, sealed.data(),
                                   15, out));
}

TEST(RelayFrame, DecodeBase64Url)
{
    // These bytes encode to '+', '/' and one '=', the characters in which the two alphabets
    // differ. The explicit length keeps the array from being read as a terminated string.
    const QByteArray raw("\xfb\xff\xfe\x01\x02", 5);
    const QByteArray standard = raw.toBase64();
    const QByteArray url = raw.toBase64(QByteArray::Base64UrlEncoding
                                        | QByteArray::OmitTrailingEquals);
    EXPECT_EQ(standard, "+//+AQI=");
    EXPECT_EQ(url, "-__-AQI");
    // One decoder takes both spellings, with or without padding.
    EXPECT_EQ(decode_base64url(url), raw);
    EXPECT_EQ(decode_base64url(standard), raw);
    EXPECT_TRUE(decode_base64url(QByteArray()).isEmpty());
}

TEST(RelayFrame, GenerateAesGcmKey)
{
    // The argument counts bits and the result bytes. An unsupported size gives an empty key
    // instead of an exception, so callers have to check for it.
    EXPECT_EQ(generate_aes_gcm_key(256).size(), 32u);
    EXPECT_EQ(generate_aes_gcm_key(128).size(), 16u);
    EXPECT_TRUE(generate_aes_gcm_key(192).empty());
    EXPECT_TRUE(generate_aes_gcm_key(0).empty());
    // Two random 256-bit keys practically never match, so equality would mean the generator
    // repeats itself.
    EXPECT_NE(generate_aes_gcm_key(256), generate_aes_gcm_key(256));
}
