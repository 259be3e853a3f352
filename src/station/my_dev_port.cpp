/*
 * Turns the start button, the port's opening and the scanner's fastboot find into runs of one
 * worker, and turns the worker's signals back into log lines, bar looks and button text. Each run
 * gets the stage and configuration as they stand when it is asked for; one asked for while the
 * worker is still busy waits in pending_run_ until worker_finished starts it. A stop is a request:
 * it sets stop_flag_, asks the worker and releases the port, and the thread's end is handled
 * later. stage_, config_ and con_path_ are read across threads and are kept under mutex_. Start
 * needs a configuration that was read successfully.
 */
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
#include "station/file_notices.h"
#include "station/slot_cache.h"
#include "ui_device.h"

namespace kuv::station {
namespace {

// Once the log view holds this many paragraphs, Qt drops the oldest for each new one, so a long
// session does not keep growing in memory.
constexpr int kLogViewBlocks = 10000;

// The three looks differ in the chunk's colour alone, but each is written out in full because
// setStyleSheet replaces the whole previous sheet.
const QString kNormalBarStyle = QStringLiteral(
    "QProgressBar{border: 1px solid grey;border-radius: 5px;background-color: #FFFFFF;text-align: "
    "center;}QProgressBar::chunk{width: 10px;}");
const QString kFailedBarStyle = QStringLiteral(
    "QProgressBar{border: 1px solid grey;border-radius: 5px;background-color: #FFFFFF;text-align: "
    "center;}QProgressBar::chunk{background-color: #F44336;width: 10px;}");
const QString kFinishedBarStyle = QStringLiteral(
    "QProgressBar{border: 1px solid grey;border-radius: 5px;background-color: #FFFFFF;text-align: "
    "center;}QProgressBar::chunk{background-color: #4CAF50;width: 10px;}");

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole text; for "a/b.xml" the slash
// is at 1 and mid(2) gives "b.xml".
QString file_name_of(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

// The button's text is also its state: on_startRun_clicked compares it with these two, spaces
// included, so any code that sets the text must use them.
const QString MyDevPort::startTxt = QStringLiteral("   Start   ");
const QString MyDevPort::stopTxt = QStringLiteral("   Stop   ");

// ---- construction --------------------------------------------------------------------------------------

MyDevPort::MyDevPort(const QString& devName, int devNum, const QString& group, DevScanner& devScanThread,
                     QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::DeviceForm>()),
      group_(group),
      dev_num_(devNum),
      dev_scanner_(devScanThread),
      stage_(engine::PanelStage::of_device(current_os(), devName.toStdString())),
      records_(*this, RecordSettings::for_slot(group.toInt()),
               {[this] { emit boardStarted(); },
                [this](const engine::BoardRecord& record) {
                    emit boardEnded(static_cast<int>(record.outcome.kind));
                },
                [this](const engine::KeptRecords& kept) {
                    for (const QString& text : record_notices(kept)) {
                        emit fileNotice(text);
                    }
                }}),
      worker_(std::make_unique<PanelWorker>(*this, devScanThread, engine::TimingLimits{}, &records_)) {
    // The slots on_loadFile_clicked and on_startRun_clicked have no connect below: setupUi wires
    // them by Qt's naming pattern of object and signal, so renaming a widget or its slot alone
    // cuts the button off.
    ui_->setupUi(this);
    ui_->logShow->document()->setMaximumBlockCount(kLogViewBlocks);

    connect(ui_->ufsParaCheckBox, &QCheckBox::stateChanged, this, &MyDevPort::change_ufs_param_state);
    PanelWorker* worker = worker_.get();
    connect(worker, &PanelWorker::LogMsg, this, &MyDevPort::_log_info_show_);
    connect(worker, &PanelWorker::serOpenSucMsg, this, &MyDevPort::_start_burning_);
    connect(worker, &PanelWorker::progressValue, this, &MyDevPort::_set_progress_value_);
    connect(worker, &PanelWorker::runEnded, this, &MyDevPort::run_ended);
    // The look travels as its number; a number that names no look changes nothing.
    connect(worker, &PanelWorker::progressColor, this, [this](int look) {
        // The bounds hold while normal is the lowest look and finished the highest; a look added
        // outside them would be ignored here.
        if (look >= static_cast<int>(BarLook::normal) && look <= static_cast<int>(BarLook::finished)) {
            _set_progress_bar_color_(static_cast<BarLook>(look));
        }
    });
    connect(worker, &PanelWorker::runOver, this, &MyDevPort::worker_finished);
    // The guard's stop is its time-out.
    connect(worker, &PanelWorker::timedOut, this, [this] {
        _stop_burning_();
        records_.stopped(PanelStop::time_limit);
    });
    connect(worker, &PanelWorker::showStartText, this, [this] { ui_->startRun->setText(startTxt); });
    connect(this, &MyDevPort::fileNotice, this, &MyDevPort::_log_info_show_);

    // stateChanged reports changes, not the form's first state, so the engine is given that state
    // once by hand.
    burn_engine().set_load_ufs_para(ui_->ufsParaCheckBox->isChecked());
    dev_scanner_.set_com_no(devName.toStdString());
    // Comes last because loading a cached file writes to the form and the log view.
    read_slot_cache();
}

// The worker calls back into the panel and writes to records_, so the members may go away after
// the join and no earlier. Dropping the waiting run first leaves nothing to follow the current
// one.
MyDevPort::~MyDevPort() {
    stop_flag_ = true;
    pending_run_.reset();
    // The worker closes the port as its run ends; it is idle when it is destroyed with the panel.
    worker_->ask_stop();
    // The worker closes the port once it is released, so this has to come before the join, which
    // has no time limit.
    worker_->release_port();
    worker_->join();
}

// The paths are loaded in the order the cache gives them, so the last readable one stays.
// load_config_file catches its own failures, which lets the next path be tried; the catch here
// covers reading the cache itself. Passing 1 keeps a path that came from the cache from being
// written back to it.
void MyDevPort::read_slot_cache() {
    try {
        for (const QString& path : cached_config_paths(slot_cache_path(), group_, dev_num_)) {
            load_config_file(path, 1);
        }
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

// ---- configuration -------------------------------------------------------------------------------------

LoadedConfig MyDevPort::_xml_parse_(const QString& path) const {
    std::string reported;
    std::optional<LoadedConfig> config =
        load_window_config(path.toStdString(), [&reported](const std::string& error) { reported = error; });
    if (!config) {
        // A reader that returns nothing without having reported an error leaves the text empty;
        // the exception then at least names the path.
        throw ConfigLoadError(reported.empty() ? "cannot read " + path.toStdString() : reported);
    }
    return std::move(*config);
}

// The file is parsed before anything is changed, so when that throws, the previous configuration,
// its shown name and not_load_xml_ stay as they were. The new object replaces the pointer and not
// its contents, so a run that holds the old one goes on with it undisturbed.
void MyDevPort::take_config(const QString& path) {
    auto config = std::make_shared<const LoadedConfig>(_xml_parse_(path));
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        config_ = std::move(config);
    }

    const QString file_name = file_name_of(path);
    ui_->configPath->setText(file_name);
    // Bare names are compared, so loading the same file again adds no second line to the log
    // although its contents are taken anew.
    if (file_name != last_xml_name_) {
        append_log(QStringLiteral("添加设备配置文件") + file_name);
    }
    last_xml_name_ = file_name;
    // Opens the Start button for good: a later file that cannot be read leaves the earlier
    // configuration in use.
    not_load_xml_ = false;
}

void MyDevPort::load_config_file(const QString& path, int num) {
    try {
        logger().debug(name() + QStringLiteral(">>> images_file.abs_path: ") +
                       QString::fromStdString(window_config_folder(path.toStdString())));
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            con_path_ = path.toStdString();
        }
        take_config(path);
        // Reached after take_config has succeeded, so a file that cannot be read is not saved for
        // the slot.
        if (num == 0) {
            _save_config_info_();
        }
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

// A path the panel already has wins over the global one. The test and the setting of con_path_
// share one lock, and it is released before take_config, which locks the same non-recursive mutex
// and would otherwise deadlock.
void MyDevPort::global_config_path(const QString& path) {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!con_path_.empty()) {
            return;
        }
        con_path_ = path.toStdString();
    }
    take_config(path);
    _save_config_info_();
}

// A failed save does not undo the load: the configuration stays in use, and the user is told
// through fileNotice that it was not kept. Without a group or a path there is no entry to write.
void MyDevPort::_save_config_info_() {
    const QString path = QString::fromStdString(con_path());
    if (group_.isEmpty() || path.isEmpty()) {
        return;
    }
    try {
        save_slot_config(slot_cache_path(), group_, dev_num_, path);
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
        emit fileNotice(slot_cache_notice(failure.what()));
    }
}

void MyDevPort::on_loadFile_clicked() {
    try {
        const QString current = QString::fromStdString(con_path());
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("选择配置文件"), current.isEmpty() ? QStringLiteral("./") : current,
            QStringLiteral("Text Files (*.xml);;All Files (*)"));
        // A cancelled dialog returns an empty path, which leaves the current configuration alone.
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
        if (not_load_xml_) {
            _log_info_show_(QStringLiteral("请加载xml脚本"));
            return;
        }
        const QString text = ui_->startRun->text();
        // With an empty device name neither branch matches, so the click does nothing and the
        // button keeps its text.
        if (text == startTxt && !dev_name().empty()) {
            ui_->startRun->setText(stopTxt);
            // Clears the full bar of the board before. A failed bar keeps its red until
            // _start_burning_ resets it when the port has opened.
            if (finished_look_) {
                _set_progress_bar_color_(BarLook::normal);
            }
            records_.begin();
            // Set at Start and not in merger_dev_info, so the total time of a fastboot stage
            // includes the stage before it.
            burn_engine().set_start_time(engine::monotonic_seconds());
            // Must be cleared before the run starts, since _start_burning_ refuses to download
            // while it is set.
            stop_flag_ = false;
            dev_scanner_.start();
            logger().debug("kuv version is " + std::string(version));
            start_run(next_run());
        } else if (text == stopTxt) {
            ui_->startRun->setText(startTxt);
            // The engine keeps the time of this board's Start: a fastboot stage that the slot's scanner still
            // starts after this Stop shows its total time from there.
            _stop_burning_();
            records_.stopped(PanelStop::user);
        }
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

// One lock covers both copies, so the run gets a matching pair; a file loaded afterwards counts
// for the next run.
engine::BurnRun MyDevPort::next_run() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return {stage_, config_};
}

// There is room for one waiting run, and a newer request replaces an older one. A waiting run is
// counted when it really starts, which keeps runs_started_ in step with the runOver signals to
// come.
void MyDevPort::start_run(engine::BurnRun what) {
    if (worker_->isRunning()) {
        // The previous run is still ending (its port closing): this one follows when it has.
        pending_run_ = std::move(what);
        return;
    }
    ++runs_started_;
    worker_->start_run(std::move(what));
}

void MyDevPort::worker_finished() {
    // A thread may have ended before its runOver is handled, and a new run may have started in
    // between: the counts are then 1 over and 2 started, and this call leaves the new run alone.
    // Its own signal makes them 2 and 2 and goes on below.
    ++runs_over_;
    if (runs_over_ != runs_started_) {
        // A run that started after the one that is over is running now.
        return;
    }
    // Its work is over: the thread is only leaving, which this wait sees at once.
    worker_->join();
    if (pending_run_) {
        engine::BurnRun what = std::move(*pending_run_);
        // Moving the value out leaves the optional engaged, so it is emptied by hand; otherwise
        // the same run would be started again when this one is over.
        pending_run_.reset();
        start_run(std::move(what));
        return;
    }
    emit threadsEnded();
}

void MyDevPort::_start_burning_() {
    try {
        if (stop_flag_) {
            // Stopped while the port was opening: the worker closes it again without a download.
            return;
        }
        worker_->begin_download();
        logger().debug(name() + QStringLiteral(">>> 开始下载"));
        _set_progress_bar_color_(BarLook::normal);
        // The option is locked while the download runs, and _stop_burning_ unlocks it again.
        ui_->ufsParaCheckBox->setEnabled(false);
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

// Shared by the Stop button, the guard's time-out and a run that ended by itself. It leaves the
// button text and the records to its callers, since these differ in what they report.
void MyDevPort::_stop_burning_() {
    const QString device = name();
    try {
        logger().debug(device + QStringLiteral(">>> terminate all threads start"));
        logger().debug(device + QStringLiteral(">>> terminate burnThread start"));
        // The worker is asked, not waited for: it interrupts the engine and ends the guard with the run,
        // closes the port on its own thread once released below, and its end reaches worker_finished.
        pending_run_.reset();
        worker_->ask_stop();
        logger().debug(device + QStringLiteral(">>> terminate burnThread done"));

        stop_flag_ = true;
        logger().debug(device + QStringLiteral(">>> terminate recvThread & timingThread start"));
        logger().debug(device + QStringLiteral(">>> terminate recvThread & timingThread done"));

        worker_->release_port();
        logger().debug(device + QStringLiteral(">>> close serial port done"));
        ui_->ufsParaCheckBox->setEnabled(true);
    } catch (const std::exception& failure) {
        logger().exception(device + QStringLiteral(">>> ") + what_of(failure));
    }
}

// On a requested stop nothing may be done here: the user can have pressed Start again while the
// port was closing, and a second stop would drop that waiting run and set stop_flag_ again.
void MyDevPort::run_ended(bool stop_requested) {
    // A run stopped on request was stopped here; one that ended by itself leaves its stage to be stopped.
    if (!stop_requested) {
        _stop_burning_();
    }
}

void MyDevPort::merger_dev_info(const QString& new_name) {
    try {
        const std::shared_ptr<const LoadedConfig> loaded = config();
        // The size is tested before sections[1] is touched: a configuration with one section, or
        // with an empty second one, has no fastboot work and starts no run.
        if (!loaded || loaded->sections.size() < 2 || loaded->sections[1].entry_count == 0) {
            logger().debug(QStringLiteral("xml no fastboot task"));
            return;
        }
        logger().debug(name() + QStringLiteral(">>> ") + new_name +
                       QStringLiteral("启动成功，进入fastboot模式."));
        {
            // From here dev_name() gives the fastboot name. The lock ends with this block because
            // next_run takes the same mutex.
            const std::lock_guard<std::mutex> guard(mutex_);
            stage_ = engine::Fastboot{new_name.toStdString()};
        }
        // The guard's totals are computed afresh by each of its runs.
        stop_flag_ = false;
        // If the previous stage is still closing its port, the fastboot run waits and
        // worker_finished starts it.
        start_run(next_run());
        logger().debug(new_name + QStringLiteral(">>> restart burnThread & recvThread & timingThread."));
    } catch (const std::exception& failure) {
        logger().exception(name() + QStringLiteral(">>> ") + what_of(failure));
    }
}

void MyDevPort::all_close() {
    const QString device = name();
    stop_flag_ = true;
    pending_run_.reset();
    try {
        // A wait of 0 ms is a mere look at whether the worker was already idle, so it has to come
        // before the stop request.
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
    // Stands outside the try so that the records learn of the closing even when stopping the
    // worker throws.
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
    return stage_.device_name();
}

// The caller shares ownership, so the object stays valid after take_config has put another in its
// place.
std::shared_ptr<const LoadedConfig> MyDevPort::config() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return config_;
}

std::string MyDevPort::con_path() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return con_path_;
}

engine::BurnChannel* MyDevPort::ser() {
    return worker_->channel();
}

// ---- view ----------------------------------------------------------------------------------------------

void MyDevPort::append_log(const QString& text) {
    ui_->logShow->append(text);
}

void MyDevPort::_log_info_show_(const QString& text) {
    ui_->logShow->append(text);
    // Moving the cursor scrolls the view to the newest line; append_log leaves it out so that a
    // configuration line does not move the cursor.
    ui_->logShow->moveCursor(QTextCursor::End);
}

void MyDevPort::_set_progress_value_(int value) {
    ui_->progressShow->setValue(value);
}

// Each branch also sets finished_look_, by which the next Start decides whether the bar must be
// reset at once.
void MyDevPort::_set_progress_bar_color_(BarLook look) {
    switch (look) {
        case BarLook::normal:
            ui_->progressShow->setStyleSheet(kNormalBarStyle);
            ui_->progressShow->setValue(0);
            finished_look_ = false;
            return;
        case BarLook::failed:
            ui_->progressShow->setStyleSheet(kFailedBarStyle);
            finished_look_ = false;
            return;
        case BarLook::finished:
            ui_->progressShow->setStyleSheet(kFinishedBarStyle);
            ui_->progressShow->setValue(100);
            finished_look_ = true;
            return;
    }
}

void MyDevPort::change_ufs_param_state(int state) {
    // A partly checked box counts as off.
    const bool on = state == Qt::Checked;
    _log_info_show_(on ? QStringLiteral("已启用传输ufs开卡镜像功能")
                       : QStringLiteral("已禁用传输ufs开卡镜像功能"));
    burn_engine().set_load_ufs_para(on);
}

}  // namespace kuv::station
