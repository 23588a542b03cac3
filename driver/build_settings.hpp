// Settings of the build: the default cloud server and the addresses that the
// help text shows. Each can be replaced at configure time with -D.
#pragma once

#ifndef ORV_DEFAULT_SERVER
#define ORV_DEFAULT_SERVER "compute.orvellan.example"
#endif
#ifndef ORV_DOCS_URL
#define ORV_DOCS_URL "https://docs.orvellan.example"
#endif
#ifndef ORV_SAMPLE_TITANIC_URL
#define ORV_SAMPLE_TITANIC_URL "https://data.orvellan.example/titanic_train.csv"
#endif
#ifndef ORV_SAMPLE_BANK_URL
#define ORV_SAMPLE_BANK_URL "https://data.orvellan.example/bank.csv"
#endif
