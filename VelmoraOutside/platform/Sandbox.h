// Sandbox: whether this process runs inside an application sandbox. The answer is the
// platform's one decision about the sandbox, made the first time it is asked and fixed from then
// on, so that every part of the process (the facade, the client) sees the same answer.
#pragma once

namespace velmora {

namespace Sandbox {

// True when the environment held "APP_SANDBOX_CONTAINER_ID" (whatever its value) the first time
// this was asked; fixed from then on. Thread-safe.
bool isSandboxed();

}  // namespace Sandbox

}  // namespace velmora
