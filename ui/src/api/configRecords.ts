// Normalisers for the answers of the configuration, directory and Codex reset commands.
import { asObject, nonEmptyText, text, textItems, textList, textOrNull } from './jsonValues';
import type {
  ApplyReport,
  CodexResetReport,
  CodexUndoReport,
  ComputerUsePath,
  DirectoryInspection,
  DuplicateInstallReport,
  OfficialLoginRestore,
} from './types';

export function normalizeApplyReport(reply: unknown): ApplyReport {
  const record = asObject(reply);
  return {
    writtenFiles: textList(record.writtenFiles),
    clientIds: textList(record.clientIds),
    changes: Array.isArray(record.changes) ? record.changes : [],
    safetyBackupDir: textOrNull(record.safetyBackupDir),
    rollbackNote: textOrNull(record.rollbackNote),
    message: nonEmptyText(record.message) ? record.message : '',
    unchanged: record.unchanged === true,
  };
}

export function normalizeDirectoryInspection(reply: unknown): DirectoryInspection {
  const record = asObject(reply);
  return {
    exists: record.exists === true,
    isDirectory: record.isDirectory === true,
    writable: record.writable === true,
    empty: record.empty === true,
    parentExists: record.parentExists === true,
  };
}

function computerUsePath(value: unknown): ComputerUsePath {
  const record = asObject(value);
  return {
    source: nonEmptyText(record.source) ? record.source : '',
    path: nonEmptyText(record.path) ? record.path : '',
    exists: record.exists === true,
  };
}

export function normalizeCodexResetReport(reply: unknown): CodexResetReport {
  const record = asObject(reply);
  return {
    backupId: nonEmptyText(record.backupId) ? record.backupId : '',
    changedFiles: textList(record.changedFiles),
    clearedRouteVariables: textList(record.clearedRouteVariables),
    machineRouteVariables: textList(record.machineRouteVariables),
    computerUsePaths: Array.isArray(record.computerUsePaths) ? record.computerUsePaths.map(computerUsePath) : [],
    warnings: textList(record.warnings),
  };
}

/** A reset needs the user's attention: machine variables remain, warnings, or a path is missing. */
export function codexResetHasProblems(report: CodexResetReport): boolean {
  return (
    report.machineRouteVariables.length > 0 ||
    report.warnings.length > 0 ||
    report.computerUsePaths.some((entry) => !entry.exists)
  );
}

export function normalizeCodexUndoReport(reply: unknown): CodexUndoReport {
  const record = asObject(reply);
  return {
    restoredFiles: textList(record.restoredFiles),
    restoredRouteVariables: textList(record.restoredRouteVariables),
    warnings: textList(record.warnings),
  };
}

export function normalizeDuplicateInstallReport(reply: unknown): DuplicateInstallReport {
  const record = asObject(reply);
  return {
    duplicateUserInstall: record.duplicateUserInstall === true,
    installs: textList(record.installs),
    removable: textList(record.removable),
    message: nonEmptyText(record.message) ? record.message : '',
    clients: Array.isArray(record.clients)
      ? record.clients.map((entry) => asObject(entry)).map((entry) => ({ clientId: text(entry.clientId), installs: textList(entry.installs) }))
      : [],
  };
}

export function normalizeOfficialLoginRestore(reply: unknown): OfficialLoginRestore {
  const record = asObject(reply);
  return {
    restored: textList(record.restored),
    cleaned: textList(record.cleaned),
    kept: textList(record.kept),
    warnings: textItems(record.warnings),
  };
}
