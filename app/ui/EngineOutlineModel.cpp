/*
 * Serves a two-level tree from a stored snapshot, with groups on top and their records below. The
 * internal pointer tells the levels apart, and lookups turn a group's address back into a row by
 * searching the snapshot. replaceRecords() needs a snapshot for which hasLayoutOf() is true; a
 * different layout has to go through reset(), so that views drop their old indexes.
 */
#include "app/ui/EngineOutlineModel.h"

#include "app/EngineGroup.h"
#include "records/EngineModel.h"

EngineOutlineModel::EngineOutlineModel(QObject* parent)
    : QAbstractItemModel(parent)
{
}

bool EngineOutlineModel::holds(const Shape& shape) const
{
    if (shape.size() != m_shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // Records compare by address: one edited in place still matches, while an equal copy does
        // not.
        if (shape[i].group != m_shape[i].group || shape[i].engines != m_shape[i].engines)
            return false;
    }
    return true;
}

bool EngineOutlineModel::hasLayoutOf(const Shape& shape) const
{
    if (shape.size() != m_shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // Groups with 2 and 1 records match the same groups with 2 and 1 other records, but not
        // with 1 and 2.
        if (shape[i].group != m_shape[i].group || shape[i].engines.size() != m_shape[i].engines.size())
            return false;
    }
    return true;
}

void EngineOutlineModel::replaceRecords(Shape shape)
{
    // No signal is sent, so the row counts must be unchanged. Existing indexes hold only a row and
    // a group, and from now on lead to the new records.
    m_shape = std::move(shape);
}

void EngineOutlineModel::reset(Shape shape)
{
    beginResetModel();
    // The swap has to sit between the two calls, which tell views to let go of their indexes and
    // then read the tree afresh.
    m_shape = std::move(shape);
    endResetModel();
}

int EngineOutlineModel::groupRow(const EngineGroup* group) const
{
    // Only addresses are compared and the group is never read, so one that is not in the snapshot
    // simply gives -1.
    for (size_t i = 0; i < m_shape.size(); ++i) {
        if (m_shape[i].group == group)
            return int(i);
    }
    return -1;
}

QModelIndex EngineOutlineModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid())
        return row < int(m_shape.size()) ? createIndex(row, 0, nullptr) : QModelIndex();
    // A parent with an internal pointer is a server row, which has no children.
    if (parent.internalPointer() || parent.row() >= int(m_shape.size()))
        return {};
    const GroupRows& rows = m_shape[size_t(parent.row())];
    if (row >= int(rows.engines.size()))
        return {};
    // The second record of a group gets row 1 and that group's address.
    return createIndex(row, 0, rows.group);
}

QModelIndex EngineOutlineModel::parent(const QModelIndex& child) const
{
    // A group row carries a null pointer, which matches no group and so gives the invalid index,
    // the root.
    const int row = groupRow(parentGroupOf(child));
    return row < 0 ? QModelIndex() : createIndex(row, 0, nullptr);
}

int EngineOutlineModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(m_shape.size());
    if (parent.internalPointer() || parent.row() >= int(m_shape.size()))
        return 0;
    return int(m_shape[size_t(parent.row())].engines.size());
}

int EngineOutlineModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant EngineOutlineModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::AccessibleTextRole)
        return {}; // rows are drawn by their widgets
    if (EngineGroup* group = groupAt(index))
        return group->name;
    if (const auto record = recordAt(index))
        return record->name;
    return {};
}

Qt::ItemFlags EngineOutlineModel::flags(const QModelIndex& index) const
{
    // The invalid index stands for the root, so drops outside the rows are accepted too.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    if (groupAt(index))
        return Qt::ItemIsEnabled | Qt::ItemIsDropEnabled;
    // Server rows can be selected and dragged but are not drop targets themselves.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

Qt::DropActions EngineOutlineModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

EngineGroup* EngineOutlineModel::groupAt(const QModelIndex& index) const
{
    if (!index.isValid() || index.internalPointer() || index.row() >= int(m_shape.size()))
        return nullptr;
    return m_shape[size_t(index.row())].group;
}

EngineGroup* EngineOutlineModel::parentGroupOf(const QModelIndex& index) const
{
    if (!index.isValid())
        return nullptr;
    return static_cast<EngineGroup*>(index.internalPointer());
}

std::shared_ptr<EngineModel> EngineOutlineModel::recordAt(const QModelIndex& index) const
{
    // A group row or an invalid index has no parent group, so it ends here with null.
    const int row = groupRow(parentGroupOf(index));
    if (row < 0 || index.row() >= int(m_shape[size_t(row)].engines.size()))
        return nullptr;
    return m_shape[size_t(row)].engines[size_t(index.row())];
}

QModelIndex EngineOutlineModel::indexOfGroup(const EngineGroup* group) const
{
    const int row = groupRow(group);
    return row < 0 ? QModelIndex() : createIndex(row, 0, nullptr);
}

QModelIndex EngineOutlineModel::indexOfRecord(const EngineModel* record) const
{
    for (const GroupRows& rows : m_shape) {
        for (size_t i = 0; i < rows.engines.size(); ++i) {
            // The first match wins if a record is listed twice.
            if (rows.engines[i].get() == record)
                return createIndex(int(i), 0, rows.group);
        }
    }
    return {};
}
