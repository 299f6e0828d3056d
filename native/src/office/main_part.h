#pragma once

// A package's main part as its package relationship names it, read with an XML parser, and the
// parts of a package whose text runs are translated, the Word body wherever it lies.

#include <optional>
#include <string>

#include "office/package.h"
#include "office/zip_archive.h"
#include "support/result.h"

namespace qmx {

// The entry name of the package's main part: the target of the officeDocument relationship of
// "_rels/.rels" (transitional or strict), when that part is in the package and
// "[Content_Types].xml" gives it (by its override, else by the default of its extension) the
// content type of a main part of `kind`; none otherwise. Both parts are read as XML in their
// package namespaces: a part that is not well-formed or declares a DOCTYPE names nothing, and an
// external target or one outside the package is no main part. Fails with the reader's message
// when one of those two parts cannot be read.
Result<std::optional<std::string>> find_main_part(const ZipReader& reader, DocumentKind kind);

// The translatable parts of the package: a Word body at the main part when there is one, else at
// "word/document.xml". Fails as find_main_part does.
Result<TranslatableParts> translatable_parts(const ZipReader& reader, DocumentKind kind);

}  // namespace qmx
