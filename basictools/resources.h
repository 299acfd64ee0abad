#pragma once

#include <string>
#include <vector>

#include "basictools/CSingleton.h"

namespace Norvale {
// Process-wide settings, reached through CSingleton<Norvale::Resources>.
class Resources : public CSingleton<Resources>
{
public:
    Resources();
    virtual ~Resources();

    std::vector<std::string> resourcesList;
    // Folder under which temporary files go; expected to end with "/".
    std::string resourcesFolder;
};
} // namespace Norvale
