#pragma once
// Generic reading, writing and debug text of protocol records, driven by each record's layout
// (its name and its fields in wire order, see layouts.hpp). Internal to proto/.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/fatal.hpp"
#include "proto/records.hpp"
#include "proto/wire.hpp"

namespace velmora {

/// One field of record S: its name (empty for the one value of a tuple-like variant) and member.
template <class S, class M>
struct Field {
  std::string_view name;
  M S::*member;
};

/// A record's name and its fields in wire order.
template <class S, class... M>
struct Layout {
  std::string_view name;
  std::tuple<Field<S, M>...> fields;
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member) {
  return {name, member};
}

template <class S, class... M>
constexpr Layout<S, M...> layout(std::string_view name, Field<S, M>... fields) {
  return {name, std::tuple<Field<S, M>...>{fields...}};
}

/// `LayoutOf<T>::value` is T's layout; specialised for every protocol record in layouts.hpp.
template <class T>
struct LayoutOf;

/// A type with a layout.
template <class T>
concept LaidOut = requires {
  LayoutOf<T>::value;
};

// --- reading -----------------------------------------------------------------------------------

inline void read_value(WireReader& r, std::uint16_t& v) {
  v = r.read_u16();
}
inline void read_value(WireReader& r, std::uint32_t& v) {
  v = r.read_u32();
}
inline void read_value(WireReader& r, std::uint64_t& v) {
  v = r.read_u64();
}
inline void read_value(WireReader& r, bool& v) {
  v = r.read_bool();
}
inline void read_value(WireReader& r, std::string& v) {
  v = r.read_string();
}
inline void read_value(WireReader& r, Bytes& v) {
  r.read_bytes_into(v);
}
inline void read_value(WireReader& r, Role& v) {
  v = static_cast<Role>(r.read_variant_index(role_count));
}
inline void read_value(WireReader& r, Via& v) {
  v = static_cast<Via>(r.read_variant_index(via_count));
}

template <std::size_t N>
void read_value(WireReader& r, std::array<std::uint8_t, N>& v) {
  r.read_raw(v);
}

template <class T>
void read_value(WireReader& r, std::optional<T>& v) {
  v.reset();
  if (!r.read_option_tag()) return;
  read_value(r, v.emplace());
}

template <class T>
void read_value(WireReader& r, std::vector<T>& v) {
  v = read_list<T>(r, [](WireReader& reader) {
    T element{};
    read_value(reader, element);
    return element;
  });
}

template <LaidOut T>
void read_value(WireReader& r, T& record) {
  std::apply([&](auto... f) { (read_value(r, record.*(f.member)), ...); },
             LayoutOf<T>::value.fields);
}

template <class... T, std::size_t... I>
void read_alternative(WireReader& r, std::variant<T...>& v, std::uint32_t index,
                      std::index_sequence<I...>) {
  // An alternative already held is read over, so its buffers are reused.
  ((index == I ? read_value(r, v.index() == I ? std::get<I>(v) : v.template emplace<I>()) : void()),
   ...);
}

template <class... T>
void read_value(WireReader& r, std::variant<T...>& v) {
  std::uint32_t index = r.read_variant_index(sizeof...(T));
  if (!r.ok()) return;
  read_alternative(r, v, index, std::index_sequence_for<T...>{});
}

/// Decodes one value of T from the start of the bytes; trailing bytes are ignored.
template <class T>
Result<T, DecodeError> decode_value(ByteSpan bytes) {
  WireReader reader(bytes);
  T value{};
  read_value(reader, value);
  return finish_read(reader, std::move(value));
}

/// decode_value into `value`, reusing the memory of what it holds; on error `value` is left in
/// some valid but unspecified state.
template <class T>
Result<void, DecodeError> decode_value_into(ByteSpan bytes, T& value) {
  WireReader reader(bytes);
  read_value(reader, value);
  if (!reader.ok()) return unexpected(*reader.error());
  return {};
}

// --- writing -----------------------------------------------------------------------------------
// Every writer W is a WireWriter or a WireSizer, so that encoding measures first and then writes
// into one buffer of the exact size.

template <class W>
void write_value(W& w, std::uint16_t v) {
  w.write_varint(v);
}
template <class W>
void write_value(W& w, std::uint32_t v) {
  w.write_varint(v);
}
template <class W>
void write_value(W& w, std::uint64_t v) {
  w.write_varint(v);
}
template <class W>
void write_value(W& w, bool v) {
  w.write_bool(v);
}
template <class W>
void write_value(W& w, const std::string& v) {
  w.write_string(v);
}
template <class W>
void write_value(W& w, const Bytes& v) {
  w.write_bytes(v);
}
template <class W>
void write_value(W& w, Role v) {
  w.write_varint(static_cast<std::uint8_t>(v));
}
template <class W>
void write_value(W& w, Via v) {
  w.write_varint(static_cast<std::uint8_t>(v));
}

template <class W, std::size_t N>
void write_value(W& w, const std::array<std::uint8_t, N>& v) {
  w.write_raw(v);
}

template <class W, class T>
void write_value(W& w, const std::optional<T>& v) {
  w.write_bool(v.has_value());
  if (v) write_value(w, *v);
}

template <class W, class T>
void write_value(W& w, const std::vector<T>& v) {
  w.write_varint(v.size());
  for (const T& element : v) write_value(w, element);
}

template <class W, LaidOut T>
void write_value(W& w, const T& record) {
  std::apply([&](auto... f) { (write_value(w, record.*(f.member)), ...); },
             LayoutOf<T>::value.fields);
}

template <class W, class... T>
void write_value(W& w, const std::variant<T...>& v) {
  w.write_varint(v.index());
  std::visit([&](const auto& alternative) { write_value(w, alternative); }, v);
}

/// Encodes one value into a fresh buffer of exactly its encoded size.
template <class T>
Bytes encode_value(const T& value) {
  WireSizer sizer;
  write_value(sizer, value);
  WireWriter writer(sizer.size());
  write_value(writer, value);
  Bytes bytes = writer.take();
  if (bytes.size() != sizer.size()) fatal("protocol types always serialize");
  return bytes;
}

/// encode_value into `out`, reusing its memory.
template <class T>
void encode_value_into(const T& value, Bytes& out) {
  WireSizer sizer;
  write_value(sizer, value);
  WireWriter writer(std::move(out), sizer.size());
  write_value(writer, value);
  out = writer.take();
  if (out.size() != sizer.size()) fatal("protocol types always serialize");
}

// --- debug text --------------------------------------------------------------------------------

void debug_string(std::string& out, std::string_view text);

inline void debug_value(std::string& out, std::uint8_t v) {
  out += std::to_string(v);
}
inline void debug_value(std::string& out, std::uint16_t v) {
  out += std::to_string(v);
}
inline void debug_value(std::string& out, std::uint32_t v) {
  out += std::to_string(v);
}
inline void debug_value(std::string& out, std::uint64_t v) {
  out += std::to_string(v);
}
inline void debug_value(std::string& out, bool v) {
  out += v ? "true" : "false";
}
inline void debug_value(std::string& out, const std::string& v) {
  debug_string(out, v);
}
inline void debug_value(std::string& out, Role v) {
  out += role_debug_name(v);
}
inline void debug_value(std::string& out, Via v) {
  out += via_debug_name(v);
}

template <class Range>
void debug_list(std::string& out, const Range& range) {
  out += '[';
  bool first = true;
  for (const auto& element : range) {
    if (!first) out += ", ";
    first = false;
    debug_value(out, element);
  }
  out += ']';
}

template <class T, std::size_t N>
void debug_value(std::string& out, const std::array<T, N>& v) {
  debug_list(out, v);
}

template <class T>
void debug_value(std::string& out, const std::vector<T>& v) {
  debug_list(out, v);
}

template <class T>
void debug_value(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_value(out, *v);
  out += ')';
}

// `Name { a: 1, b: 2 }`, `Name(value)` for a tuple-like variant, `Name` without fields.
template <LaidOut T>
void debug_value(std::string& out, const T& record) {
  const auto record_layout = LayoutOf<T>::value;
  out += record_layout.name;
  std::apply(
      [&](auto... f) {
        if constexpr (sizeof...(f) == 1) {
          if ((f.name.empty() && ...)) {
            out += '(';
            (debug_value(out, record.*(f.member)), ...);
            out += ')';
            return;
          }
        }
        if constexpr (sizeof...(f) > 0) {
          const char* separator = " { ";
          ((out += separator, out += f.name, out += ": ", debug_value(out, record.*(f.member)),
            separator = ", "),
           ...);
          out += " }";
        }
      },
      record_layout.fields);
}

template <class... T>
void debug_value(std::string& out, const std::variant<T...>& v) {
  std::visit([&](const auto& alternative) { debug_value(out, alternative); }, v);
}

/// The layout name of the variant's current alternative.
template <class... T>
std::string_view variant_name(const std::variant<T...>& v) {
  return std::visit(
      [](const auto& alternative) {
        return LayoutOf<std::decay_t<decltype(alternative)>>::value.name;
      },
      v);
}

}  // namespace velmora
