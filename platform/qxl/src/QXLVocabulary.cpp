#include <QXL/QXLVocabulary.h>

#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLUtils.h>

#include <fstream>
#include <sstream>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace QXL {

namespace {

const size_t maxVocabularySize = 16 * 1024 * 1024;

std::string textOf(xmlNode* node)
{
    std::string text;
    if (xmlChar* content = xmlNodeGetContent(node)) {
        text = reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    // Hand-written files put blanks and line breaks around values.
    const char* blanks = " \t\r\n";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

bool isElement(xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

QXLVocItem readItem(xmlNode* element)
{
    QXLVocItem item;
    for (xmlNode* child = element->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        std::string name = reinterpret_cast<const char*>(child->name);
        if (name == "id")
            item.id = textOf(child);
        else if (name == "category")
            item.category = textOf(child);
        else
            item.attributes.insert(std::make_pair(name, textOf(child)));
    }
    return item;
}

// A vocabulary name names a folder and a file inside the plug-in folder.
bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

QXLVocIterator::QXLVocIterator(std::vector<const QXLVocItem*> items, std::string vocID,
                               std::shared_ptr<const QXLVocMap> owner)
    : m_owner(std::move(owner)), m_items(std::move(items)), m_vocID(std::move(vocID)), m_position(m_items.size())
{
}

int QXLVocIterator::first()
{
    m_position = 0;
    return m_items.empty() ? -1 : 0;
}

int QXLVocIterator::next()
{
    if (m_position < m_items.size())
        ++m_position;
    return m_position < m_items.size() ? 0 : -1;
}

const QXLVocItem* QXLVocIterator::current() const
{
    return m_position < m_items.size() ? m_items[m_position] : nullptr;
}

int QXLVocIterator::getID(std::string& id) const
{
    const QXLVocItem* item = current();
    if (!item)
        return -1;
    id = item->id;
    return 0;
}

int QXLVocIterator::getAttribute(const std::string& name, std::string& value) const
{
    const QXLVocItem* item = current();
    if (!item)
        return -1;
    std::map<std::string, std::string>::const_iterator it = item->attributes.find(name);
    if (it == item->attributes.end())
        return -1;
    value = it->second;
    return 0;
}

bool QXLVocIterator::hasAttribute(const std::string& name) const
{
    const QXLVocItem* item = current();
    return item && item->attributes.count(name) != 0;
}

int QXLVocMap::parse(const std::string& text)
{
    if (text.size() > maxVocabularySize) {
        setErrorMessage("Vocabulary '%s' is too large", m_name.c_str());
        return -1;
    }
    // No entity substitution, no DTD loading, no network: the file is data only.
    xmlDoc* document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!document) {
        setErrorMessage("Vocabulary '%s' is not well-formed XML", m_name.c_str());
        return -1;
    }
    // A vocabulary declares no entities: a document type is refused outright.
    if (document->intSubset || document->extSubset) {
        xmlFreeDoc(document);
        setErrorMessage("Vocabulary '%s' must not declare a document type", m_name.c_str());
        return -1;
    }
    xmlNode* root = xmlDocGetRootElement(document);
    if (!root || !isElement(root, "system")) {
        xmlFreeDoc(document);
        setErrorMessage("Vocabulary '%s' has no <system> root element", m_name.c_str());
        return -1;
    }
    std::vector<QXLVocItem> parameters;
    std::vector<QXLVocItem> categories;
    for (xmlNode* child = root->children; child; child = child->next) {
        if (isElement(child, "parameter"))
            parameters.push_back(readItem(child));
        else if (isElement(child, "category"))
            categories.push_back(readItem(child));
    }
    xmlFreeDoc(document);
    m_parameters.swap(parameters);
    m_categories.swap(categories);
    return 0;
}

int QXLVocMap::load(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        setErrorMessage("Cannot open vocabulary file '%s'", path.c_str());
        return -1;
    }
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    if (size < 0 || static_cast<unsigned long long>(size) > maxVocabularySize) {
        setErrorMessage("Vocabulary file '%s' cannot be read or is too large", path.c_str());
        return -1;
    }
    file.seekg(0, std::ios::beg);
    std::string text(static_cast<size_t>(size), '\0');
    if (!file.read(&text[0], size)) {
        setErrorMessage("Cannot read vocabulary file '%s'", path.c_str());
        return -1;
    }
    return parse(text);
}

QXLVocParameterIterator* QXLVocMap::readCategory(const std::string& category) const
{
    std::vector<const QXLVocItem*> items;
    for (const QXLVocItem& item : m_parameters)
        if (item.category == category && !restricted())
            items.push_back(&item);
    return new QXLVocParameterIterator(std::move(items), m_name, weak_from_this().lock());
}

QXLVocCategoryIterator* QXLVocMap::readCategory(const std::set<std::string>& groups) const
{
    std::vector<const QXLVocItem*> items;
    for (const QXLVocItem& item : m_categories)
        if (groups.count(item.category) && !restricted())
            items.push_back(&item);
    return new QXLVocCategoryIterator(std::move(items), m_name, weak_from_this().lock());
}

void QXLVocMap::setRestrictVocSet(const std::set<std::string>& vocs) const
{
    std::lock_guard<std::mutex> guard(m_restrictMutex);
    m_restrict = vocs;
}

bool QXLVocMap::restricted() const
{
    std::lock_guard<std::mutex> guard(m_restrictMutex);
    return !m_restrict.empty() && m_restrict.count(m_name) == 0;
}

QXLVocMapSP QXLVocCacheLocal::getVocabulary(const std::string& name)
{
    if (!isPlainName(name)) {
        setErrorMessage("Invalid vocabulary name '%s'", QXL::shownText(name).c_str());
        return QXLVocMapSP();
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    std::map<std::string, QXLVocMapSP>::const_iterator it = m_maps.find(name);
    if (it != m_maps.end())
        return it->second;
    std::shared_ptr<QXLVocMap> map = std::make_shared<QXLVocMap>(name);
    if (map->load(QXLInstanceFolders::plugins().leaf(name).leaf(name + ".voc")) != 0)
        return QXLVocMapSP();
    m_maps[name] = map;
    return map;
}

void QXLVocCacheLocal::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_maps.clear();
}

QXLVocCacheLocal* vocCacheLocal()
{
    static QXLVocCacheLocal cache;
    return &cache;
}

}  // namespace QXL
