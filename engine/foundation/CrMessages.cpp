#include "foundation/CrMessages.h"

// Said of a file that does not begin as a store does: what the user tried
// to open, not what the store calls its parts.
const char SCrStoreChunkNotFound[] =
    "the file is not a sound bank or sound list (it does not begin as one does), or it is damaged";
const char SCrStoreUnsupportedClass[] =
    "Error while loading the file. Corvane Common Store found an unsupported class reference in the "
    "file you tried to load. Make sure that the Corvane Common Store file belongs to this application. "
    "Probably some plugins neededto load this file are not available.";
const char SCrStoreWrongDataOffset[] =
    "Error while loading the file. The file you tried to load contained a wrong data offset and may be "
    "corrupted.";

const char SCrStreamReadOnly[] = "Write access not possible as the stream is opened for read access only.";

const char SCrStoreNameTooLong[] = "The Corvane Common Store cannot save a node name longer than 65535 bytes.";
const char SCrStoreValueTooLarge[] = "The Corvane Common Store cannot save a value of 2 GB (2^31 bytes) or more.";
const char SCrStoreNeedsSeek[] = "The Corvane Common Store can only load from and save to a stream that can seek.";
