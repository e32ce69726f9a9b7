#pragma once
// Command-line options of sandbox-server and their environment fallbacks.
