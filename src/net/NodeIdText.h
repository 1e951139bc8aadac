// The text form of a NodeId ("[addr]:[cPort,dPort]") and its parser.
#pragma once

#include <string>

#include "core/NodeId.h"
#include "core/Types.h"

namespace kestiv {

// Parses `text` into `id`, starting from id's address and ports when it is valid (zeros when
// not). Shapes: "addr:c,d", "addr", "c,d", and, only when `id` is already valid, "addr:", ":c,d",
// ":" and "" (the missing half keeps its value). The address is whatever inet_addr takes (a text
// it cannot convert gives 255.255.255.255); ports are digits, kept modulo 65536. On success `id`
// gets both halves and becomes valid; on failure (false) it is unchanged.
bool parseNodeId(NodeId& id, const std::string& text);

// Two non-empty runs of digits separated by one comma; each kept modulo 65536.
bool parsePortPair(const std::string& text, u16& first, u16& second);

}  // namespace kestiv
