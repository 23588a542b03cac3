// Deployment settings of the cloud service client; each can be replaced at
// configure time with -D. The demo account is empty by default: while it
// is, no sign-in falls back to it.
#pragma once

// The default cloud host of -server and of the engine client.
#ifndef ORV_DEFAULT_SERVER
#define ORV_DEFAULT_SERVER "compute.orvellan.example"
#endif
// The demo account's e-mail address and password digest (32 lower-case
// hexadecimal digits).
#ifndef ORV_STOCK_DEMO_USER
#define ORV_STOCK_DEMO_USER ""
#endif
#ifndef ORV_STOCK_DEMO_USER_MD5
#define ORV_STOCK_DEMO_USER_MD5 ""
#endif
