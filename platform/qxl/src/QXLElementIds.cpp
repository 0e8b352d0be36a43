/*
 * Maps numeric message element ids to readable names through one table, built once and handed out
 * by reference.
 */
#include <QXL/QXLElementIds.h>

namespace QXL {

// The function-local static is built on first call and lives until exit, so the returned reference
// stays valid. Keys are unique but names are not: "name" stands for 1026 and 1305, and "force" for
// 1152 and 1810. A name therefore does not identify a single id. std::map keeps the entries sorted
// by id whatever order they are listed in.
const std::map<int, const char*>& messageElementNames()
{
    static const std::map<int, const char*> names = {
        {1007, "type"},           {1018, "value"},           {1023, "date"},
        {1024, "size"},           {1025, "user"},            {1026, "name"},
        {1030, "uid"},            {1032, "password"},        {1044, "system_info"},
        {1063, "start_time"},     {1064, "end_time"},        {1112, "devices"},
        {1114, "device"},         {1117, "mount_point"},     {1134, "info"},
        {1152, "force"},          {1156, "path"},            {1185, "config"},
        {1240, "query"},          {1260, "options"},         {1275, "disk"},
        {1280, "network"},        {1284, "guid"},            {1289, "log_text"},
        {1305, "name"},           {1307, "data"},            {1315, "organization"},
        {1373, "forward"},        {1377, "query_number"},    {1378, "query_flag"},
        {1380, "process_list"},   {1496, "descr"},           {1591, "product_key"},
        {1624, "env"},            {1634, "log_argument"},    {1704, "port"},
        {1754, "guid_form"},      {1767, "apply_mode"},      {1810, "force"},
        {1852, "share_check"},    {1866, "eid"},             {1872, "virtual_config"},
        {1877, "config_filter"},  {1891, "vt_info"},         {1892, "vt_settings"},
        {1962, "session"},        {2007, "time_zone"},       {2047, "ip"},
        {2124, "native_config"},  {2268, "with_children"},   {1010, "id"},
        {1979, "backup_id"},      {1649, "src"},             {1652, "dst"},
        {1899, "source_eid"},     {1259, "count"},           {2053, "network_device"},
        {2291, "sample"},
    };
    return names;
}

}  // namespace QXL
