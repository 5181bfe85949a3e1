// Platform identity objects: the account or certificate behind an identity record, shared by
// reference. This stand-in keeps only what the daemon relies on: holding an object (retain and
// release) and telling whether two objects stand for the same identity.
#pragma once

#include <string>

namespace ovd::omnivel {

struct identity_object;

// A new object for the named identity, held once by the caller. Null when memory runs out.
identity_object* identity_object_create(const std::string& name);
// Holds the object once more and returns it; a null object is passed through.
identity_object* identity_object_retain(identity_object* obj);
// Drops one hold; the last one frees the object. A null object is ignored.
void identity_object_release(identity_object* obj);
// True when both stand for the same identity (two null objects are equal).
bool identity_object_equal(const identity_object* a, const identity_object* b);
// Number of holds on the object (0 for null).
int identity_object_holds(const identity_object* obj);

}  // namespace ovd::omnivel
