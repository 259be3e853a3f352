#pragma once

// A window slot: picks a device from a list refilled whenever it opens, binds it (which places the device's
// panel in the slot) and unbinds it again. The slot's scanner lists the devices and, during a download,
// reports the fastboot serial number of the bound board, which the slot hands to the panel.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "station/dev_scanner.h"
#include "station/my_dev_port.h"

namespace Ui {
class GroupForm;
}

namespace kuv::station {

class MyDevGroupPort : public QWidget {
    Q_OBJECT

  public:
    explicit MyDevGroupPort(const QString& devGroupName, QWidget* parent = nullptr);
    explicit MyDevGroupPort(const QString& devGroupName, DevScannerSources sources,
                            QWidget* parent = nullptr);
    // Stops the scanner and the panel and waits for their threads.
    ~MyDevGroupPort() override;

    // Binds `com`, loads `config_file`, ticks the panel's UFS box when asked and presses its start button.
    void start_download(const QString& com, const QString& config_file, bool ufs_para);
    void _bind_device_(const QString& name_c);

    // The configuration chosen for every slot by the window; none until then.
    std::optional<QString> conFilePath;
    // The bound panel; nullptr while unbound.
    MyDevPort* device_widget() const { return device_widget_.get(); }
    DevScanner& dev_scanner() { return dev_scanner_; }
    Ui::GroupForm& form() { return *ui_; }
    const QString& dev_group_name() const { return dev_group_name_; }

    static const QString bindTxt;
    static const QString unbindTxt;
    static const QString blankOption;

  signals:
    // The slot (its number) became vacant or bound.
    void slot_status_signal(int slot, bool vacant);
    // The bound panel's boards: a download began; one ended with its record written.
    void boardStarted();
    void boardEnded(int outcomeKind);  // an engine::OutcomeKind
    // The bound panel's word about a file the user relies on (MyDevPort::fileNotice), for the status bar.
    void fileNotice(const QString& text);

  public slots:
    void on_bindButton_clicked();
    void _on_popup();
    void populate_combo_box(const QStringList& dev_list);
    void reset_combo_box();
    void switch_device(const QString& fastboot_sn);

  private:
    void _add_new_device_(std::unique_ptr<MyDevPort> device);
    void _remove_device_();
    void emit_status(bool vacant);
    // Destroys the retired panels whose threads have all ended (each says so when it has).
    void destroy_retired_panels();

    std::unique_ptr<Ui::GroupForm> ui_;
    const QString dev_group_name_;
    DevScanner dev_scanner_;
    std::unique_ptr<MyDevPort> device_widget_;
    // Unbound panels whose worker may still be ending its run and closing the port.
    std::vector<std::unique_ptr<MyDevPort>> retired_panels_;
};

}  // namespace kuv::station
