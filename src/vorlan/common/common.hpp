// Shared foundations of every vorlan module.
#pragma once

#include "vorlan/common/base64.hpp"
#include "vorlan/common/error.hpp"
#include "vorlan/common/fs.hpp"
#include "vorlan/common/hash.hpp"
#include "vorlan/common/json.hpp"
#include "vorlan/common/parallel.hpp"
#include "vorlan/common/process.hpp"
#include "vorlan/common/sqlite.hpp"
#include "vorlan/common/text.hpp"
#include "vorlan/common/time.hpp"
