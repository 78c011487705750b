// What a record declaration decides: which forms it accepts, which union
// alternative a tag names, and how a member type of its own reads and writes.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "tests/support/expect.h"

namespace tovik::json {
namespace {

using test::message_of;

// A member type of its own: a temperature written as a number of tenths,
// refusing values below absolute zero.
struct Celsius {
  double degrees = 0;
};

// A template on the source, so that one hook serves both JSON text and built values. It reads
// through the int64_t overload, whose own failure is passed on unchanged, and sets `out` only
// after the range check, so a refused value leaves it untouched.
template <class Src>
bool decode_into(Src& src, Celsius& out) {
  int64_t tenths = 0;
  if (!decode_into(src, tenths)) return false;
  // -2731 tenths, or -273.1 degrees, is the lowest value accepted; -2732 is refused.
  if (tenths < -2731) return src.fail("below absolute zero");
  out.degrees = static_cast<double>(tenths) / 10;
  return true;
}

// Has to mirror decode_into above: 21.5 degrees go out as 215, the whole number of tenths that it
// reads.
void encode(Writer& w, const Celsius& value) { w.number(static_cast<int64_t>(value.degrees * 10)); }

struct Reading {
  std::string place;
  Celsius temperature;
  std::string note;  // object form only
};

constexpr auto json_record(std::type_identity<Reading>) {
  // Array elements are matched to the plain fields in this order, so swapping `place` and
  // `temperature` would change what `["roof",215]` means. The named field takes no place in the
  // array.
  return record<Reading>("Reading", field("place", &Reading::place), field("temperature", &Reading::temperature),
                         named_field("note", &Reading::note, kDefault))
      .positional();
}

struct ObjectOnly {
  std::string place;
};

constexpr auto json_record(std::type_identity<ObjectOnly>) {
  // Without a call to positional() the array form is refused.
  return record<ObjectOnly>("ObjectOnly", field("place", &ObjectOnly::place));
}

TEST(RecordForms, ObjectsOnlyUnlessDeclaredPositional) {
  EXPECT_EQ(message_of(decode<ObjectOnly>(R"(["x"])")),
            "invalid type: sequence, expected struct ObjectOnly at line 1 column 0");
  EXPECT_EQ(decode<ObjectOnly>(R"({"place":"x"})")->place, "x");

  auto positional = decode<Reading>(R"(["roof",215])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->place, "roof");
  EXPECT_EQ(positional->temperature.degrees, 21.5);
}

TEST(RecordForms, ANamedFieldBelongsToTheObjectFormAlone) {
  // The members come in another order than declared, which the object form allows as it goes by
  // name.
  auto object = decode<Reading>(R"({"note":"sunny","temperature":-5,"place":"roof"})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(object->note, "sunny");
  EXPECT_EQ(object->temperature.degrees, -0.5);
  // The positional form neither counts nor reads it.
  EXPECT_EQ(message_of(decode<Reading>(R"(["roof"])")),
            "invalid length 1, expected struct Reading with 2 elements at line 1 column 8");
  // After two elements the array has to end. The comma at column 10 is passed and the third
  // element is refused at its first byte, column 11.
  EXPECT_EQ(message_of(decode<Reading>(R"(["roof",1,"sunny"])")), "trailing characters at line 1 column 11");
}

TEST(RecordForms, AMemberTypeOfItsOwnReadsAndWritesThroughItsHooks) {
  EXPECT_EQ(message_of(decode<Reading>(R"({"place":"pole","temperature":-3000})")),
            "below absolute zero at line 1 column 35");
  // The same hook now runs over a built value. The refusal comes from the int64_t overload, so it
  // speaks of i64 and not of Celsius, and has no position.
  EXPECT_EQ(message_of(decode_value<Reading>(Json{{"place", "pole"}, {"temperature", "cold"}})),
            "invalid type: string \"cold\", expected i64");
  const Reading reading{"roof", {21.5}, "sunny"};
  EXPECT_EQ(write(reading), R"({"place":"roof","temperature":215,"note":"sunny"})");
  auto back = decode<Reading>(write(reading));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->temperature.degrees, 21.5);
}

// --- tagged unions ---

struct Square {
  uint32_t side = 0;
};
struct Circle {
  uint32_t radius = 0;
};

constexpr auto json_record(std::type_identity<Square>) {
  // The record name appears in messages, while variant() gives the tag that selects this
  // alternative in a union.
  return record<Square>("Shape::Square", field("side", &Square::side)).positional().variant("square");
}
constexpr auto json_record(std::type_identity<Circle>) {
  return record<Circle>("Shape::Circle", field("radius", &Circle::radius)).positional().variant("circle");
}

using Shape = std::variant<Square, Circle>;
using ReorderedShape = std::variant<Circle, Square>;
// The first text names the union in messages; the second is the member that holds the tag in the
// object form.
inline constexpr Union<Shape> kShape{"Shape", "kind"};
// Holds the same alternatives the other way round, so a lookup that relied on their index would
// pick the wrong type in one of the two.
inline constexpr Union<ReorderedShape> kReorderedShape{"Shape", "kind"};

TEST(TaggedUnion, EachTagNamesItsOwnAlternativeWhateverTheOrder) {
  auto circle = decode_tagged(R"({"kind":"circle","radius":3})", kShape);
  ASSERT_TRUE(circle) << circle.error().message();
  EXPECT_EQ(std::get<Circle>(*circle).radius, 3u);
  auto reordered = decode_tagged(R"({"kind":"circle","radius":3})", kReorderedShape);
  ASSERT_TRUE(reordered) << reordered.error().message();
  EXPECT_EQ(std::get<Circle>(*reordered).radius, 3u);
  // In the array form the tag is the first element and the fields follow in record order, so 2 is
  // the side.
  auto square = decode_tagged(R"(["square",2])", kReorderedShape);
  ASSERT_TRUE(square) << square.error().message();
  EXPECT_EQ(std::get<Square>(*square).side, 2u);
  // The expected tags are listed in the variant's order.
  EXPECT_EQ(message_of(decode_tagged(R"({"kind":"oval"})", kShape)),
            "unknown variant `oval`, expected `square` or `circle` at line 1 column 14");
  // Column 14 is the closing quote of `oval`: the tag is refused once it has been read whole.
  EXPECT_EQ(message_of(decode_tagged(R"({"kind":"oval"})", kReorderedShape)),
            "unknown variant `oval`, expected `circle` or `square` at line 1 column 14");
}

struct Named {
  std::string name;
};
constexpr auto json_record(std::type_identity<Named>) {
  // Has a tag but no positional() call, which is enough to rule out the array form for a union
  // that contains it.
  return record<Named>("Label::Named", field("name", &Named::name)).variant("named");
}
using Label = std::variant<Named>;
inline constexpr Union<Label> kLabel{"Label", "type"};

TEST(TaggedUnion, TheArrayFormOnlyWhenEveryAlternativeIsPositional) {
  // The array has the right tag and the right number of elements, yet it is refused at column 0,
  // before the tag is looked at.
  EXPECT_EQ(message_of(decode_tagged(R"(["named","x"])", kLabel)),
            "invalid type: sequence, expected internally tagged enum Label at line 1 column 0");
  EXPECT_EQ(decode_tagged(R"({"type":"named","name":"x"})", kLabel).ok(), true);
}

}  // namespace
}  // namespace tovik::json
