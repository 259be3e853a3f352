#include "station/my_dev_port.h"

#include <QFileDialog>
#include <QTextCursor>
#include <QTextDocument>

#include <exception>

#include "core/conf.h"
#include "core/loggers.h"
#include "engine/timing_guard.h"
#include "plans/window_config.h"
#include "station/slot_cache.h"

namespace kuv::station {
namespace {

constexpr int kLogViewBlocks = 10000;

const QString kNormalBarStyle = QStringLiteral(
    "QProgressBar{border: 1px solid grey;border-radius: 5px;background-color: #FFFFFF;text-align: "
    "center;}QProgressBar::chunk{width: 10px;}");
const QString kFailedBarStyle = QStringLiteral(
    "QProgressBar{border: 1px solid grey;border-radius: 5px;background-color: #FFFFFF;text-align: "
    "center;}QProgressBar::chunk{background-color: #F44336;width: 10px;}");
const QString kFinishedBarStyle = QStringLiteral(
    "QProgressBar{border: 1px solid grey;border-radius: 5px;background-color: #FFFFFF;text-align: "
    "center;}QProgressBar::chunk{background-color: #4CAF50;width: 10px;}");

// Everything up to and including the last "/".
QString folder_of(const QString& path) {
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString file_name_of(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString what_of(const std::exception& failure) {
    return QString::fromStdString(failure.what());
}

}  // namespace

const QString MyDevPort::startTxt = QStringLiteral("   Start   ");
const QString MyDevPort::stopTxt = QStringLiteral("   Stop   ");

// ---- serial thread -------------------------------------------------------------------------------------

SerialThread::SerialThread(MyDevPort& panel, QObject* parent) : JoinableThread(parent), panel_(panel) {}

SerialThread::~SerialThread() {
    join();
}

void SerialThread::work() {
    set_current_thread_name(QStringLiteral("SerialThread"));
    try {
        if (panel_.serialFlag_) {
            open_port();
        } else {
            close_port();
        }
    } catch (const std::exception& failure) {
        logger().exception(panel_.name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

void SerialThread::open_port() {
    {
        const std::lock_guard<std::mutex> guard(panel_.mutex_);
        if (panel_.ser_) {
            return;
        }
    }
    const int baud = panel_.baudRate_;
    if (baud == 0) {
        emit LogMsg(QStringLiteral("未找到串口波特率，请检查配置文件！"));
        // The download does not begin: the board's record ends here.
        panel_.records_.run_ended(
            {engine::OutcomeKind::configuration_error, "the configuration names no baud rate"});
        return;
    }
    const QString name = panel_.name();
    try {
        std::unique_ptr<engine::BurnChannel> port = engine::open_burn_channel(name.toStdString(), baud);
        {
            const std::lock_guard<std::mutex> guard(panel_.mutex_);
            panel_.ser_ = std::move(port);
        }
        emit LogMsg(name + QStringLiteral("连接成功"));
        emit serOpenSucMsg();
    } catch (const std::exception& failure) {
        logger().error(name + QStringLiteral(">>> 连接失败. ") + what_of(failure));
        emit LogMsg(name + QStringLiteral(" 连接失败. ") + what_of(failure));
        panel_.records_.run_ended({engine::OutcomeKind::channel_failure,
                                   std::string("the port could not be opened: ") + failure.what()});
    }
}

void SerialThread::close_port() {
    std::unique_ptr<engine::BurnChannel> port;
    {
        const std::lock_guard<std::mutex> guard(panel_.mutex_);
        port = std::move(panel_.ser_);
    }
    if (port) {
        port.reset();
        logger().debug(panel_.name() + QStringLiteral(">>> 已断开."));
    }
}

// ---- construction --------------------------------------------------------------------------------------

MyDevPort::MyDevPort(const QString& devName, int devNum, const QString& group, DevScanner& devScanThread,
                     QWidget* parent)
    : QWidget(parent),
      group_(group),
      devNum_(devNum),
      devScanThread_(devScanThread),
      devName_(devName.toStdString()),
      records_(*this, RecordSettings::for_slot(group.toInt()),
               {[this] { emit boardStarted(); },
                [this](const engine::BoardRecord& record) {
                    emit boardEnded(static_cast<int>(record.outcome.kind));
                }}),
      serialThread_(std::make_unique<SerialThread>(*this)),
      timingThread_(std::make_unique<TimingThread>(*this)),
      burnThread_(std::make_unique<BurnThread>(*this, devScanThread, &records_)) {
    ui_.setupUi(this);
    ui_.logShow->document()->setMaximumBlockCount(kLogViewBlocks);

    connect(ui_.ufsParaCheckBox, &QCheckBox::stateChanged, this, &MyDevPort::change_ufs_param_state);
    connect(serialThread_.get(), &SerialThread::LogMsg, this, &MyDevPort::_log_info_show_);
    connect(serialThread_.get(), &SerialThread::serOpenSucMsg, this, &MyDevPort::_start_burning_);
    connect(burnThread_.get(), &BurnThread::LogMsg, this, &MyDevPort::_log_info_show_);
    connect(burnThread_.get(), &BurnThread::progressValue, this, &MyDevPort::_set_progress_value_);
    connect(burnThread_.get(), &BurnThread::stopMsg, this, &MyDevPort::_stop_burning_);
    connect(burnThread_.get(), &BurnThread::progressColor, this, &MyDevPort::take_bar_look);
    connect(timingThread_.get(), &TimingThread::LogMsg, this, &MyDevPort::_log_info_show_);
    connect(timingThread_.get(), &TimingThread::stopMsg, this, &MyDevPort::_stop_burning_);
    // After the stop above: the guard's stop is its time-out.
    connect(timingThread_.get(), &TimingThread::stopMsg, this,
            [this] { records_.stopped(PanelStop::time_limit); });
    connect(
        this, &MyDevPort::startTextRequested, this, [this] { ui_.startRun->setText(startTxt); },
        Qt::QueuedConnection);

    burn_engine().set_load_ufs_para(ui_.ufsParaCheckBox->isChecked());
    devScanThread_.set_com_no(devName_);
    read_slot_cache();
}

MyDevPort::~MyDevPort() {
    stopFlag_ = true;
    burnThread_->stop_run();
    timingThread_->stop_and_wait();
    serialThread_->join();
    // The port is closed with the panel if the serial thread never got to it.
}

void MyDevPort::read_slot_cache() {
    try {
        for (const QString& path : cached_config_paths(slot_cache_path(), group_, devNum_)) {
            load_config_file(path, 1);
        }
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

// ---- configuration -------------------------------------------------------------------------------------

MyDevPort::Plan MyDevPort::_xml_parse_(const QString& path) const {
    std::string reported;
    const std::optional<WindowConfig> config = xml_parse_window_config(
        path.toStdString(), [&reported](const std::string& error) { reported = error; });
    if (!config) {
        throw ConfigLoadError(reported.empty() ? "cannot read " + path.toStdString() : reported);
    }
    return {std::make_shared<const std::vector<ConfigSection>>(config->config_data), config->baud_rate};
}

void MyDevPort::set_abs_path_of(const QString& path) {
    burn_engine().set_abs_path(folder_of(path).toStdString());
}

void MyDevPort::take_config(const QString& path) {
    Plan plan = _xml_parse_(path);
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        configData_ = std::move(plan.config_data);
    }
    baudRate_ = plan.baud_rate;

    const QString file_name = file_name_of(path);
    ui_.configPath->setText(file_name);
    if (file_name != lastXmlPath_) {
        append_log(QStringLiteral("添加设备配置文件") + file_name);
    }
    lastXmlPath_ = file_name;
    notLoadXml_ = false;
}

void MyDevPort::load_config_file(const QString& path, int num) {
    try {
        set_abs_path_of(path);
        logger().debug(name() + QStringLiteral(">>> images_file.abs_path: ") + folder_of(path));
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            conPath_ = path.toStdString();
        }
        take_config(path);
        if (num == 0) {
            _save_config_info_();
        }
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

void MyDevPort::global_config_path(const QString& path) {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!conPath_.empty()) {
            return;
        }
        conPath_ = path.toStdString();
    }
    set_abs_path_of(path);
    take_config(path);
    _save_config_info_();
}

void MyDevPort::_save_config_info_() {
    const QString path = QString::fromStdString(con_path());
    if (group_.isEmpty() || path.isEmpty()) {
        return;
    }
    try {
        save_slot_config(slot_cache_path(), group_, devNum_, path);
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

void MyDevPort::on_loadFile_clicked() {
    try {
        const QString current = QString::fromStdString(con_path());
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("选择配置文件"), current.isEmpty() ? QStringLiteral("./") : current,
            QStringLiteral("Text Files (*.xml);;All Files (*)"));
        if (!path.isEmpty()) {
            load_config_file(path);
        }
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

// ---- start and stop ------------------------------------------------------------------------------------

void MyDevPort::on_startRun_clicked() {
    try {
        if (notLoadXml_) {
            _log_info_show_(QStringLiteral("请加载xml脚本"));
            return;
        }
        const QString text = ui_.startRun->text();
        const std::string device = dev_name();
        if (text == startTxt && !device.empty()) {
            ui_.startRun->setText(stopTxt);
            if (finishedLook_) {
                _set_progress_bar_color_(0);
            }
            records_.begin();
            burn_engine().set_start_time(engine::monotonic_seconds());
            stopFlag_ = false;
            devScanThread_.start();
            logger().debug("kuv version is " + std::string(version));
            if (engine::is_force_load_name(device)) {
                serialFlag_ = true;
                if (!serialThread_->isRunning()) {
                    serialThread_->start();
                }
            } else {
                burnThread_->start_run();
                timingThread_->start();
            }
        } else if (text == stopTxt) {
            ui_.startRun->setText(startTxt);
            burn_engine().set_start_time(0);
            _stop_burning_();
            records_.stopped(PanelStop::user);
        }
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

void MyDevPort::_start_burning_() {
    try {
        if (stopFlag_) {
            // Stopped while the port was opening: the download does not begin, the port is closed again.
            _close_serial_port_();
            return;
        }
        burnThread_->start_run();
        timingThread_->start();
        logger().debug(name() + QStringLiteral(">>> 开始下载"));
        _set_progress_bar_color_(0);
        ui_.ufsParaCheckBox->setEnabled(false);
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

void MyDevPort::_stop_burning_() {
    const QString device = name();
    try {
        logger().debug(device + QStringLiteral(">>> terminate all threads start"));
        logger().debug(device + QStringLiteral(">>> terminate burnThread start"));
        burnThread_->stop_run();
        logger().debug(device + QStringLiteral(">>> terminate burnThread done"));

        stopFlag_ = true;
        logger().debug(device + QStringLiteral(">>> terminate recvThread & timingThread start"));
        // The guard is woken to see the flag at once: the window's thread waits only until it has ended.
        timingThread_->stop_and_wait();
        logger().debug(device + QStringLiteral(">>> terminate recvThread & timingThread done"));

        _close_serial_port_();
        logger().debug(device + QStringLiteral(">>> close serial port done"));
        ui_.ufsParaCheckBox->setEnabled(true);
    } catch (const std::exception& failure) {
        logger().exception(device + QStringLiteral(">>> ") + what_of(failure));
    }
}

void MyDevPort::_close_serial_port_() {
    serialFlag_ = false;
    if (!serialThread_->isRunning()) {
        serialThread_->start();
    }
}

void MyDevPort::merger_dev_info(const QString& new_name) {
    try {
        const std::shared_ptr<const std::vector<ConfigSection>> plan = config_data();
        if (!plan || plan->size() < 2 || (*plan)[1].entries.empty()) {
            logger().debug(QStringLiteral("xml no fastboot task"));
            return;
        }
        logger().debug(name() + QStringLiteral(">>> ") + new_name +
                       QStringLiteral("启动成功，进入fastboot模式."));
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            devName_ = new_name.toStdString();
        }
        // The guard's totals are computed afresh by each of its runs.
        stopFlag_ = false;
        burnThread_->start_run();
        timingThread_->start();
        logger().debug(new_name + QStringLiteral(">>> restart burnThread & recvThread & timingThread."));
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

void MyDevPort::all_close() {
    const QString device = name();
    stopFlag_ = true;
    try {
        burnThread_->stop_run();
        logger().debug(device + QStringLiteral(">>> 删除烧写线程"));
        if (timingThread_->join(0)) {
            logger().debug(device + QStringLiteral(">>> 删除计时线程"));
        }
    } catch (const std::exception& failure) {
        logger().exception(device + QStringLiteral(">>> ") + what_of(failure));
    }
    records_.stopped(PanelStop::closed);
    _close_serial_port_();
}

bool MyDevPort::threads_ended() {
    return burnThread_->join(0) && timingThread_->join(0) && serialThread_->join(0);
}

// ---- the engine's view ---------------------------------------------------------------------------------

std::string MyDevPort::dev_name() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return devName_;
}

std::shared_ptr<const std::vector<ConfigSection>> MyDevPort::config_data() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return configData_;
}

std::string MyDevPort::con_path() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return conPath_;
}

engine::BurnChannel* MyDevPort::ser() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return ser_.get();
}

void MyDevPort::show_start_text() {
    emit startTextRequested();
}

// ---- view ----------------------------------------------------------------------------------------------

void MyDevPort::append_log(const QString& text) {
    ui_.logShow->append(text);
}

void MyDevPort::_log_info_show_(const QString& text) {
    ui_.logShow->append(text);
    ui_.logShow->moveCursor(QTextCursor::End);
}

void MyDevPort::_set_progress_value_(int value) {
    ui_.progressShow->setValue(value);
}

void MyDevPort::_set_progress_bar_color_(int cnt) {
    if (cnt == 0) {
        ui_.progressShow->setStyleSheet(kNormalBarStyle);
        ui_.progressShow->setValue(0);
    } else if (cnt == 1) {
        ui_.progressShow->setStyleSheet(kFailedBarStyle);
    } else {
        return;
    }
    finishedLook_ = false;
}

void MyDevPort::take_bar_look(int look) {
    if (look != kFinishedLook) {
        _set_progress_bar_color_(look);
        return;
    }
    ui_.progressShow->setStyleSheet(kFinishedBarStyle);
    ui_.progressShow->setValue(100);
    finishedLook_ = true;
}

void MyDevPort::change_ufs_param_state(int state) {
    const bool on = state == Qt::Checked;
    _log_info_show_(on ? QStringLiteral("已启用传输ufs开卡镜像功能")
                       : QStringLiteral("已禁用传输ufs开卡镜像功能"));
    burn_engine().set_load_ufs_para(on);
}

}  // namespace kuv::station
