#include "station/my_dev_port.h"

#include <QFileDialog>
#include <QTextCursor>
#include <QTextDocument>

#include <exception>

#include "core/conf.h"
#include "core/loggers.h"
#include "engine/timing_guard.h"
#include "plans/download_plan.h"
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

QString folder_of(const QString& path) {
    return QString::fromStdString(window_config_folder(path.toStdString()));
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
      worker_(std::make_unique<PanelWorker>(*this, devScanThread, engine::TimingLimits{}, &records_)) {
    ui_.setupUi(this);
    ui_.logShow->document()->setMaximumBlockCount(kLogViewBlocks);

    connect(ui_.ufsParaCheckBox, &QCheckBox::stateChanged, this, &MyDevPort::change_ufs_param_state);
    PanelWorker* worker = worker_.get();
    connect(worker, &PanelWorker::LogMsg, this, &MyDevPort::_log_info_show_);
    connect(worker, &PanelWorker::serOpenSucMsg, this, &MyDevPort::_start_burning_);
    connect(worker, &PanelWorker::progressValue, this, &MyDevPort::_set_progress_value_);
    connect(worker, &PanelWorker::stopMsg, this, &MyDevPort::_stop_burning_);
    connect(worker, &PanelWorker::progressColor, this, &MyDevPort::take_bar_look);
    connect(worker, &PanelWorker::runOver, this, &MyDevPort::worker_finished);
    // After the stop above: the guard's stop is its time-out.
    connect(worker, &PanelWorker::timedOut, this, [this] { records_.stopped(PanelStop::time_limit); });
    connect(
        this, &MyDevPort::startTextRequested, this, [this] { ui_.startRun->setText(startTxt); },
        Qt::QueuedConnection);

    burn_engine().set_load_ufs_para(ui_.ufsParaCheckBox->isChecked());
    devScanThread_.set_com_no(devName_);
    read_slot_cache();
}

MyDevPort::~MyDevPort() {
    stopFlag_ = true;
    pendingRun_.reset();
    // The worker closes the port as its run ends; it is idle when it is destroyed with the panel.
    worker_->ask_stop();
    worker_->release_port();
    worker_->join();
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
                start_run({PortToOpen{device, baudRate_}});
            } else {
                start_run({});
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

void MyDevPort::start_run(RunRequest request) {
    if (worker_->isRunning()) {
        // The previous run is still ending (its port closing): this one follows when it has.
        pendingRun_ = std::move(request);
        return;
    }
    ++runsStarted_;
    worker_->start_run(std::move(request));
}

void MyDevPort::worker_finished() {
    ++runsOver_;
    if (const std::optional<engine::Outcome> outcome = worker_->take_outcome()) {
        run_ended(*outcome);
    }
    if (runsOver_ != runsStarted_) {
        // A run that started after the one that is over is running now.
        return;
    }
    // Its work is over: the thread is only leaving, which this wait sees at once.
    worker_->join();
    if (pendingRun_) {
        RunRequest request = std::move(*pendingRun_);
        pendingRun_.reset();
        start_run(std::move(request));
        return;
    }
    emit threadsEnded();
}

void MyDevPort::run_ended(const engine::Outcome&) {}

void MyDevPort::_start_burning_() {
    try {
        if (stopFlag_) {
            // Stopped while the port was opening: the worker closes it again without a download.
            return;
        }
        worker_->begin_download();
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
        // The worker is asked, not waited for: it interrupts the engine and ends the guard with the run,
        // closes the port on its own thread once released below, and its end reaches worker_finished.
        pendingRun_.reset();
        worker_->ask_stop();
        logger().debug(device + QStringLiteral(">>> terminate burnThread done"));

        stopFlag_ = true;
        logger().debug(device + QStringLiteral(">>> terminate recvThread & timingThread start"));
        logger().debug(device + QStringLiteral(">>> terminate recvThread & timingThread done"));

        worker_->release_port();
        logger().debug(device + QStringLiteral(">>> close serial port done"));
        ui_.ufsParaCheckBox->setEnabled(true);
    } catch (const std::exception& failure) {
        logger().exception(device + QStringLiteral(">>> ") + what_of(failure));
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
        start_run({});
        logger().debug(new_name + QStringLiteral(">>> restart burnThread & recvThread & timingThread."));
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

void MyDevPort::all_close() {
    const QString device = name();
    stopFlag_ = true;
    pendingRun_.reset();
    try {
        const bool idle = worker_->join(0);
        worker_->ask_stop();
        worker_->release_port();
        logger().debug(device + QStringLiteral(">>> 删除烧写线程"));
        if (idle) {
            logger().debug(device + QStringLiteral(">>> 删除计时线程"));
        }
    } catch (const std::exception& failure) {
        logger().exception(device + QStringLiteral(">>> ") + what_of(failure));
    }
    records_.stopped(PanelStop::closed);
}

bool MyDevPort::wait_threads(unsigned long ms) {
    return worker_->join(ms);
}

bool MyDevPort::threads_ended() {
    return worker_->join(0);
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
    return worker_->channel();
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
