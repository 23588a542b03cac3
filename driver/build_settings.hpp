// Settings of the build: the addresses that the help text shows (the
// default cloud server is in quandrivel/cloud_settings.hpp). Each can be replaced at configure time
// with -D.
#pragma once

#ifndef ORV_DOCS_URL
#define ORV_DOCS_URL "https://docs.orvellan.example"
#endif
#ifndef ORV_SAMPLE_TITANIC_URL
#define ORV_SAMPLE_TITANIC_URL "https://data.orvellan.example/titanic_train.csv"
#endif
#ifndef ORV_SAMPLE_BANK_URL
#define ORV_SAMPLE_BANK_URL "https://data.orvellan.example/bank.csv"
#endif
