// Type ids of the network layer's values, registered once per process.
#pragma once

#include "platform/basalt/values.h"

namespace ovd::basaltnet {

enum net_type : int {
  kNetTypeURLRequest,
  kNetTypeURLResponse,
  kNetTypeURLConnection,
  kNetTypeConnectionBinding,
  kNetTypeReadStream,
  kNetTypeServerRequest,
  kNetTypeCount,
};

basalt::BSTypeID net_type_id(net_type type);

struct BSURLRequest;
// The binding a request was given (retained for the caller), or null.
basalt::BSTypeRef net_request_copy_binding(const BSURLRequest* r);
// Replaces the request's binding (retained).
void net_request_set_binding(BSURLRequest* r, basalt::BSTypeRef binding);

}  // namespace ovd::basaltnet
