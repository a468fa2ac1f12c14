// Entity tags on the API's GET answers, so that a client polling an answer
// that has not changed gets "304 Not Modified" and no body. Pure functions on
// one request's values, called by the router in the connection's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http_types.h"

// The strong tag of a body: a quoted 64-bit hash of its bytes in 16 hex
// digits. Equal bodies get equal tags in every process of this build.
std::string EntityTag(std::string_view body);

// Whether an If-None-Match field value names `tag`: "*", or a comma-separated
// list holding it (weak comparison, so W/"t" matches "t").
bool TagListed(std::string_view ifNoneMatch, std::string_view tag);

// The largest streamed answer held in memory to tag it.
inline constexpr size_t kMaxTaggedStream = 1 << 20;

// Tags a 200 answer to GET or HEAD and turns it into 304 without a body when
// the request's If-None-Match names the tag. A built body is always tagged. A
// streamed body is tagged only when the request is conditional (carries
// If-None-Match): it is then produced into memory first, up to
// kMaxTaggedStream bytes; a longer one is given up and the answer is made
// anew by `again`, streamed and untagged. Other answers are left as they are.
void ApplyEntityTag(HttpResponse& w, const HttpRequest& r,
                    const std::function<void(HttpResponse&)>& again);
