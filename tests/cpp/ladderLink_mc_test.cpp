// Frame encoder and decoder of the MC protocol client, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ladderLink_mc.hpp"

using Bytes = std::vector<uint8_t>;
using mc::Frame;
using mc::Series;

namespace {

// One encoder case. A read is encoded when bits is empty, with count as the number of points.
// Otherwise bits is written and count is ignored, so the write cases keep it at 0.
struct RequestCase {
  const char* what;
  Frame frame;
  Series series;
  uint16_t serial;
  const char* device;
  size_t count;      // read when bits is empty
  Bytes bits;        // write otherwise
  Bytes expected;
};

// The cases cover both frames, both series, reads and writes, serials 0, 0x1234 and 0xFFFF, and a
// lower-case device text ("sm400"). A change in any byte of an encoder must match a change in the
// expected frame here.
const RequestCase kRequests[] = {
    {"3E Q read M100 x8", Frame::E3, Series::QL, 0, "M100", 8, {},
     {0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0C, 0x00, 0x08, 0x00, 0x01, 0x04,
      0x01, 0x00, 0x64, 0x00, 0x00, 0x90, 0x08, 0x00}},
    {"3E iQ-R read M100 x8", Frame::E3, Series::IQR, 0, "M100", 8, {},
     {0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0E, 0x00, 0x08, 0x00, 0x01, 0x04,
      0x03, 0x00, 0x64, 0x00, 0x00, 0x00, 0x90, 0x00, 0x08, 0x00}},
    {"4E Q read X1F x3, serial 0x1234", Frame::E4, Series::QL, 0x1234, "X1F", 3, {},
     {0x54, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0C, 0x00,
      0x08, 0x00, 0x01, 0x04, 0x01, 0x00, 0x1F, 0x00, 0x00, 0x9C, 0x03, 0x00}},
    {"3E iQ-R read ZR1A2B3C x1", Frame::E3, Series::IQR, 0, "ZR1A2B3C", 1, {},
     {0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0E, 0x00, 0x08, 0x00, 0x01, 0x04,
      0x03, 0x00, 0x3C, 0x2B, 0x1A, 0x00, 0xB0, 0x00, 0x01, 0x00}},
    {"3E Q write Y10 10110", Frame::E3, Series::QL, 0, "Y10", 0, {1, 0, 1, 1, 0},
     {0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0F, 0x00, 0x08, 0x00, 0x01, 0x14,
      0x01, 0x00, 0x10, 0x00, 0x00, 0x9D, 0x05, 0x00, 0x10, 0x11, 0x00}},
    {"4E iQ-R write SM400 01, serial 0xFFFF", Frame::E4, Series::IQR, 0xFFFF, "sm400", 0, {0, 1},
     {0x54, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0F, 0x00,
      0x08, 0x00, 0x01, 0x14, 0x03, 0x00, 0x90, 0x01, 0x00, 0x00, 0x91, 0x00, 0x02,
      0x00, 0x01}},
};

// Each case is parsed against its own series first, because the device encoding depends on the
// series. The whole frame is then compared, so a wrong length field or a wrong field order fails
// as clearly as a wrong device code.
TEST(McRequest, EncodesWholeFrames) {
  mc::Settings s;
  for (const auto& c : kRequests) {
    SCOPED_TRACE(c.what);
    mc::Device head = mc::parseDevice(c.device, c.series);
    Bytes got = c.bits.empty() ? mc::encodeReadBits(c.frame, c.series, s, c.serial, head, c.count)
                               : mc::encodeWriteBits(c.frame, c.series, s, c.serial, head, c.bits);
    EXPECT_EQ(got, c.expected);
  }
}

// These are the edges of the point count. Zero points and kMaxBitPoints + 1 are refused, while
// kMaxBitPoints itself is accepted. A write with no bits is refused, and so is a write with a
// value other than 0 or 1.
TEST(McRequest, RangeChecksPointsAndDeviceRun) {
  mc::Settings s;
  mc::Device m0 = mc::parseDevice("M0", Series::QL);
  EXPECT_THROW(mc::encodeReadBits(Frame::E3, Series::QL, s, 0, m0, 0), mc::Error);
  EXPECT_THROW(mc::encodeReadBits(Frame::E3, Series::QL, s, 0, m0, mc::kMaxBitPoints + 1), mc::Error);
  EXPECT_NO_THROW(mc::encodeReadBits(Frame::E3, Series::QL, s, 0, m0, mc::kMaxBitPoints));
  EXPECT_THROW(mc::encodeWriteBits(Frame::E3, Series::QL, s, 0, m0, {}), mc::Error);
  EXPECT_THROW(mc::encodeWriteBits(Frame::E3, Series::QL, s, 0, m0, {1, 2}), mc::Error);
  // The run of points must stay inside the 3-byte device number field.
  mc::Device top = mc::parseDevice("M16777215", Series::QL);
  // M16777215 is the last number the 3-byte field holds, so a run of 1 point ends exactly at the
  // top.
  EXPECT_NO_THROW(mc::encodeReadBits(Frame::E3, Series::QL, s, 0, top, 1));
  // A second point would be number 16777216, one past the field, so the whole run is checked and
  // not only the head device.
  EXPECT_THROW(mc::encodeReadBits(Frame::E3, Series::QL, s, 0, top, 2), mc::Error);
}

// name set to nullptr means parseDevice must throw, and then code and number are not looked at.
struct DeviceCase {
  const char* text;
  Series series;
  const char* name;  // nullptr: refused
  uint16_t code;
  uint32_t number;
};

// The table shows which devices take hexadecimal numbers (X, Y, B, SB, DX, ZR: "x1f" gives 0x1F)
// and which take decimal ones, so "M1A" is refused. Device names are taken in either case,
// surrounding spaces are refused, LTS exists only for iQ-R, and iQ-R allows numbers past 16777215.
const DeviceCase kDevices[] = {
    {"M100", Series::QL, "M", 0x90, 100},
    {"x1f", Series::QL, "X", 0x9C, 0x1F},
    {"Y7FF", Series::QL, "Y", 0x9D, 0x7FF},
    {"B10", Series::QL, "B", 0xA0, 0x10},
    {"SB0A", Series::QL, "SB", 0xA1, 0x0A},
    {"SM400", Series::QL, "SM", 0x91, 400},
    {"L5", Series::QL, "L", 0x92, 5},
    {"F9", Series::QL, "F", 0x93, 9},
    {"TS12", Series::QL, "TS", 0xC1, 12},
    {"CC3", Series::QL, "CC", 0xC3, 3},
    {"DX10", Series::QL, "DX", 0xA2, 0x10},
    {"ZR10", Series::QL, "ZR", 0xB0, 0x10},
    {"D10", Series::QL, "D", 0xA8, 10},
    {"S7", Series::QL, "S", 0x98, 7},
    {"LTS3", Series::IQR, "LTS", 0x51, 3},
    {"M16777216", Series::IQR, "M", 0x90, 16777216},
    {"M16777216", Series::QL, nullptr, 0, 0},  // beyond the 3-byte field
    {"LTS3", Series::QL, nullptr, 0, 0},       // iQ-R device
    {"", Series::QL, nullptr, 0, 0},
    {"M", Series::QL, nullptr, 0, 0},
    {"M1A", Series::QL, nullptr, 0, 0},  // decimal device
    {"X1G", Series::QL, nullptr, 0, 0},
    {"M-1", Series::QL, nullptr, 0, 0},
    {" M1", Series::QL, nullptr, 0, 0},
    {"M1 ", Series::QL, nullptr, 0, 0},
    {"Q1", Series::QL, nullptr, 0, 0},
    {"M99999999999999999999", Series::IQR, nullptr, 0, 0},
};

// SCOPED_TRACE names the device text in any failure, since one test runs every row.
TEST(McDevice, ParsesCodesAndNumbering) {
  for (const auto& c : kDevices) {
    SCOPED_TRACE(c.text);
    if (!c.name) {
      EXPECT_THROW(mc::parseDevice(c.text, c.series), mc::Error);
      continue;
    }
    mc::Device d = mc::parseDevice(c.text, c.series);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.number, c.number);
  }
}

// PLC type names are matched exactly and with case. "q" and "iq-r" are refused, and so is a frame
// name such as "4E".
TEST(McDevice, PlcTypes) {
  EXPECT_EQ(mc::seriesOf("Q"), Series::QL);
  EXPECT_EQ(mc::seriesOf("L"), Series::QL);
  EXPECT_EQ(mc::seriesOf("QnA"), Series::QL);
  EXPECT_EQ(mc::seriesOf("iQ-R"), Series::IQR);
  EXPECT_EQ(mc::seriesOf("iQ-L"), Series::IQR);
  // The streamed text names the refused input when a case does not throw.
  for (const char* bad : {"4e", "q", "", "4E", "iq-r"}) EXPECT_THROW(mc::seriesOf(bad), mc::Error) << bad;
}

// Two points go in each byte with the first one in the high nibble. An odd count fills the last
// low nibble with 0: {1,0,0,1,1} gives 0x10 0x01 0x10.
TEST(McBits, PacksHighNibbleFirst) {
  EXPECT_EQ(mc::packBits({1, 0, 0, 1, 1}), (Bytes{0x10, 0x01, 0x10}));
  EXPECT_EQ(mc::packBits({1, 1}), (Bytes{0x11}));
  Bytes data{0x10, 0x01, 0x11};
  EXPECT_EQ(mc::unpackBits(data.data(), data.size(), 5), (Bytes{1, 0, 0, 1, 1}));
  EXPECT_EQ(mc::unpackBits(data.data(), data.size(), 6), (Bytes{1, 0, 0, 1, 1, 1}));
  // Seven points need four bytes, but only three are given, so unpackBits throws instead of
  // reading past the data.
  EXPECT_THROW(mc::unpackBits(data.data(), data.size(), 7), mc::Error);
}

// The length is read little-endian from the last two header bytes, low byte first, as the loop
// below writes it. The 4E header also carries the serial, 0x1234 here.
TEST(McReply, DecodesHeadersByDeclaredLength) {
  Bytes r3{0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x04, 0x00};
  auto h3 = mc::decodeReplyHeader(Frame::E3, r3.data());
  EXPECT_EQ(h3.length, 4u);
  Bytes r4{0xD4, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x02, 0x00};
  auto h4 = mc::decodeReplyHeader(Frame::E4, r4.data());
  EXPECT_EQ(h4.serial, 0x1234);
  EXPECT_EQ(h4.length, 2u);

  Bytes bad = r3;
  bad[0] = 0xD4;  // 4E subheader on a 3E connection
  EXPECT_THROW(mc::decodeReplyHeader(Frame::E3, bad.data()), mc::Error);
  EXPECT_THROW(mc::decodeReplyHeader(Frame::E4, r3.data()), mc::Error);
  Bytes bad4 = r4;
  bad4[4] = 0x01;  // the two bytes after the serial number are zero
  EXPECT_THROW(mc::decodeReplyHeader(Frame::E4, bad4.data()), mc::Error);
  // Lengths 0 and 1, and any length above kMaxReplyLength, are refused before any body is read.
  for (unsigned len : {0u, 1u, static_cast<unsigned>(mc::kMaxReplyLength + 1), 0xFFFFu}) {
    Bytes b = r3;
    b[7] = len & 0xFF;
    b[8] = len >> 8;
    EXPECT_THROW(mc::decodeReplyHeader(Frame::E3, b.data()), mc::Error) << len;
  }
}

// The first two body bytes are the end code. A zero end code returns only the bytes after it.
// Bytes 0x51 0xC0, read little-endian, must appear in the message as 0xC051.
TEST(McReply, EndCodes) {
  Bytes ok{0x00, 0x00, 0x10, 0x01};
  EXPECT_EQ(mc::decodeReplyBody(ok.data(), ok.size()), (Bytes{0x10, 0x01}));
  Bytes err{0x51, 0xC0, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x01, 0x04, 0x01, 0x00};
  try {
    mc::decodeReplyBody(err.data(), err.size());
    FAIL() << "no error";
  } catch (const mc::Error& e) {
    EXPECT_NE(std::string(e.what()).find("0xC051"), std::string::npos) << e.what();
  }
}

// The client refuses reads and writes before connect. Port 70000 is above 65535 and is refused.
// The constructor refuses an unknown PLC type.
TEST(McClient, RefusesBeforeConnectAndBadArguments) {
  mc::Client c(Frame::E3, "Q", mc::Settings{});
  EXPECT_FALSE(c.isConnected());
  EXPECT_THROW(c.readBits("M0", 1), mc::Error);
  EXPECT_THROW(c.writeBits("M0", {1}), mc::Error);
  EXPECT_THROW(c.connect("127.0.0.1", 70000), mc::Error);
  // The std::string built with length 11 keeps the NUL and the trailing x. A host with an embedded
  // NUL must be refused rather than cut short at the NUL.
  EXPECT_THROW(c.connect(std::string("127.0.0.1\0x", 11), 80), mc::Error);
  EXPECT_THROW(mc::Client(Frame::E3, "4e", mc::Settings{}), mc::Error);
}

}  // namespace
