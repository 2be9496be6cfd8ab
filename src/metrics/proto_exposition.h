// The protocol-buffer exposition formats, written by hand for the one fixed
// message schema of proto/metrics.proto that this program emits:
//
//   MetricFamily { 1 name, 2 help, 3 type, 4 repeated Metric }
//   Metric       { 1 repeated LabelPair, 2 Gauge, 3 Counter }
//   LabelPair    { 1 name, 2 value }
//   Gauge        { 1 value }
//   Counter      { 1 value, 3 created_timestamp }
//   Timestamp    { 1 seconds, 2 nanos }  (proto3: zero fields are absent)
//
// Every field of the proto2 messages is present, as the program always sets
// them; the bytes are those the reference runtime writes for the same
// messages (golden files and a cross-check against it pin that).
#pragma once

#include <string>

#include "registry.h"

// One family as a length-delimited message: its size as a varint, then the
// message.
void encodeDelimited(const Family& f, std::string* out);
// One family in the text notation, multi-line or on one line, ending in a
// line feed either way.
void encodeProtoText(const Family& f, bool singleLine, std::string* out);
