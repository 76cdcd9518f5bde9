// The program's entry: one run over the command line's operands, with its
// Run and FileRecord, and the one place where RunEnded is caught.
#include <unistd.h>

#include <cstdlib>

#include "diagnostics.h"
#include "listing.h"
#include "options.h"
#include "platform.h"
#include "progress.h"
#include "signals.h"
#include "treatment.h"

// The run over the command line (argv[0] given); its exit status.
int run_command_line(Run& run, FileRecord& file, int argument_count, char** argument_vector);

// The whole run: the exit status.
int start_program(int argument_count, char** argument_vector);

namespace {

// Frees what start-up kept for the whole run.
void release_run(Run& run) {
    // Both pointers start out null and free accepts null, so this also works when the run ended
    // before start-up had set them; nulling them makes a second call harmless.
    std::free(run.settings.env_option_copy);
    run.settings.env_option_copy = nullptr;
    std::free(run.settings.merged_arguments);
    run.settings.merged_arguments = nullptr;
}

}  // namespace

int run_command_line(Run& run, FileRecord& file, int argument_count, char** argument_vector) {
    Settings& settings = run.settings;
    name_program(settings, argument_vector[0]);
    decide_name_quoting(settings);

    file.directory_fd = AT_FDCWD;
    settings.env_option_copy = merge_env_options(run, file, argument_count, argument_vector, "PLODA");
    install_signal_catchers(settings);
    // Comes before parse_options, so options read there have the last word over what the program's
    // name selects.
    apply_program_name_aliases(settings, settings.program_name);

    const int first_operand = parse_options(settings, argument_count, argument_vector);
    const bool restoring = settings.decompress || settings.test || settings.list;
    // Needs the parsed options: restoring goes by its own thread count, while compressing also
    // requires -T, so a plain compression or one with -T1 leaves the allocator alone.
    if (restoring ? restore_thread_count(settings) > 1 : settings.threads_given && thread_count(settings) > 1)
        keep_freed_memory();

    // True only when operands remain and output goes to files: with argument_count 1 and
    // first_operand 1 it is false.
    catch_broken_pipe_for_files(!settings.write_to_stdout && first_operand < argument_count);
    progress_enable(run.progress, !settings.quiet,
                    settings.test || settings.list ? ProgressSides::testing
                    : settings.decompress          ? ProgressSides::restoring
                                                   : ProgressSides::compressing);
    if (first_operand >= argument_count) {
        process_standard_input(run, file);
    } else {
        // Standard output starts in text mode, which would write each LF as CR LF and so corrupt
        // binary data; of the runs with -c that write data, only -d with -a keeps it. Set once, as
        // the operands share the descriptor.
        if (settings.write_to_stdout && !settings.test && !(settings.decompress && settings.ascii))
            set_text_mode(STDOUT_FILENO, false);
        for (int i = first_operand; i < argument_count; i++) treat_operand(run, file, argument_vector[i]);
    }
    if (settings.list) list_totals(run, file);
    // The totals must be out before this, and the status is read after it because a failed close
    // can still change the result.
    close_standard_output(run, file);
    return run.status;
}

int start_program(int argument_count, char** argument_vector) {
    char fallback[] = "ploda";
    char* fallback_vector[] = {fallback, nullptr};
    if (argument_count < 1 || argument_vector[0] == nullptr) {
        argument_vector = fallback_vector;
        argument_count = 1;
    }
    // Declared outside the try block so that the handler can still reach the unfinished output
    // through file.
    Run run;
    FileRecord file;
    watch_run(&run, &file);
    int status;
    try {
        status = run_command_line(run, file, argument_count, argument_vector);
    } catch (const RunEnded& end) {
        abandon_output(file);
        status = end.status;
    }
    // Must precede release_run and the return: the watcher holds pointers to these two locals,
    // which would dangle afterwards.
    watch_run(nullptr, nullptr);
    release_run(run);
    return status;
}

#if !defined(PLODA_NO_ENTRY)
int main(int argument_count, char** argument_vector) { std::exit(start_program(argument_count, argument_vector)); }
#endif
