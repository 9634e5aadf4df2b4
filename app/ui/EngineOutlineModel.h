#pragma once

#include <QAbstractItemModel>

#include <memory>
#include <vector>

class EngineGroup;
class EngineModel;

// The tree of the server list: root, the groups in display order, their records. It keeps its own copy of the
// groups' entries, taken at each reset, so that the list can change its groups freely between redraws.
// A server row's internal pointer is its group; a group row has none.
class EngineOutlineModel : public QAbstractItemModel {
    Q_OBJECT

public:
    struct GroupRows {
        EngineGroup* group = nullptr;
        std::vector<std::shared_ptr<EngineModel>> engines;
    };
    using Shape = std::vector<GroupRows>;

    explicit EngineOutlineModel(QObject* parent = nullptr);

    // Whether the groups and their entries (by identity) are the ones shown.
    bool holds(const Shape& shape) const;
    void reset(Shape shape);
    // Whether the groups are the ones shown, each with as many entries: the rows stay, only their records change.
    bool hasLayoutOf(const Shape& shape) const;
    // Takes the new records of an unchanged layout without a reset (the rows and their widgets are kept).
    void replaceRecords(Shape shape);
    const Shape& shape() const { return m_shape; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override;

    EngineGroup* groupAt(const QModelIndex& index) const; // of a group row
    EngineGroup* parentGroupOf(const QModelIndex& index) const; // of a server row
    std::shared_ptr<EngineModel> recordAt(const QModelIndex& index) const;
    QModelIndex indexOfGroup(const EngineGroup* group) const;
    QModelIndex indexOfRecord(const EngineModel* record) const;

private:
    int groupRow(const EngineGroup* group) const;
    Shape m_shape;
};
