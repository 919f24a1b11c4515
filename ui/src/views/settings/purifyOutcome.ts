// How a cleanup ended, in the page's words: whether it changed anything, whether each category did
// all it was asked, and why it did not. A refusal or a partial result never reads as a success.
import type { PurifyOutcome, PurifyReport } from '../../api/purifyRecords';
import { listOfNames, localizeMessageWith, messageKeyOf, type DictionaryKey, type Language, type Translator } from '../../i18n';
import type { BackendMessageKey } from '../../i18n/dictionaries/backendMessages';

/**
 * cleaned: every category did what it was asked; partial: something changed, something did not;
 * failed: a category failed and may have changed part of its files; refused: nothing changed
 * because a category was refused; unchanged: nothing was left to change.
 */
export type PurifyResult = 'cleaned' | 'partial' | 'failed' | 'refused' | 'unchanged';

/** done: the category did all it was asked; partial: it did, but said what it could not; failed: it did not. */
export type OutcomeMark = 'done' | 'partial' | 'failed';

// Failures that stop a category, or a finding, before it touches any file.
const refusalKeys: ReadonlySet<BackendMessageKey> = new Set<BackendMessageKey>(['wireCcSwitchDatabaseHeld', 'wirePurifyHeldBack']);

export function outcomeMark(outcome: PurifyOutcome): OutcomeMark {
  if (!outcome.success) return 'failed';
  // A success says something beside it only for what it could not do.
  return outcome.message.trim() === '' ? 'done' : 'partial';
}

function changedNothing(outcome: PurifyOutcome): boolean {
  if (outcome.success) return outcome.changed.length === 0;
  const key = messageKeyOf(outcome.message);
  return key !== null && refusalKeys.has(key);
}

export function purifyResult(report: PurifyReport): PurifyResult {
  const { outcomes } = report;
  if (outcomes.length === 0) return 'unchanged';
  const problems = outcomes.some((outcome) => outcomeMark(outcome) !== 'done');
  const listedChanges = outcomes.some((outcome) => outcome.changed.length > 0);
  // A cleanup that changed nothing keeps no backup; an older answer still names one, and then only
  // refusals prove that nothing was touched.
  if (!listedChanges && (report.backupId === '' || outcomes.every(changedNothing))) return problems ? 'refused' : 'unchanged';
  if (!problems) return 'cleaned';
  return listedChanges ? 'partial' : 'failed';
}

/** Whether the card names the backup: only a cleanup that changed something has one worth restoring. */
export function showsBackup(report: PurifyReport): boolean {
  const result = purifyResult(report);
  return report.backupId !== '' && result !== 'refused' && result !== 'unchanged';
}

/**
 * A failed outcome's reason: the warning that says the same and more (what was skipped, what to do)
 * where the report holds one, else its own message.
 */
function fuller(outcome: PurifyOutcome, warnings: readonly string[]): string | undefined {
  if (outcome.success || outcome.message === '') return undefined;
  return warnings.find((warning) => warning.length > outcome.message.length && warning.startsWith(outcome.message));
}

/** The page's translator and its language, for the texts a cleanup's answer carries. */
export interface PageWords {
  t: Translator;
  language: Language;
}

/**
 * A text of the answer in the page's language. The providers a note names are listed the page's
 * way, each whole (the answer gives them apart from its sentence; an older one only inside it).
 */
export function answerText(text: string, outcome: PurifyOutcome | null, { t, language }: PageWords): string {
  const key = messageKeyOf(text);
  let heldFile = '';
  return localizeMessageWith(text, language, (name, sent) => {
    if (key === 'wirePurifyHeldBack' && name === 'file') heldFile = sent;
    if (key === 'wirePurifyHeldBack' && name === 'reason') return reasonOfFile(sent, heldFile, { t, language });
    if (key !== 'wireCcSwitchSettingsUnreadable' || name !== 'providers') return null;
    const names = outcome && outcome.messageNames.length > 0 ? outcome.messageNames : [sent];
    return t('purifyDeletedProviders', { count: names.length, names: listOfNames(names, language, t) });
  });
}

// What is wrong with a file, in words that start with the file.
const fileReasons: ReadonlySet<string> = new Set([
  'wireFileIsFolder',
  'wireFileNotRegular',
  'wireFileTooLarge',
  'wireFileNotUtf8',
  'wireFileNotJson',
  'wireFileHoldsNul',
  'wireFileOverLimit',
]);

/** Why a file could not be kept, naming it "it" where the sentence has just named it. */
function reasonOfFile(reason: string, file: string, { t, language }: PageWords): string | null {
  const key = messageKeyOf(reason);
  if (key === null || !fileReasons.has(key) || file === '') return null;
  const said = localizeMessageWith(reason, language, (name, sent) => (name === 'file' && sent === file ? t('purifyThatFile') : null));
  // The Chinese texts set the file off with a blank, which a pronoun does not take.
  return language.startsWith('zh') ? said.replace(/^(\S+) /, '$1') : said;
}

/**
 * What a row says it changed, in the page's language: the providers removed (one line each in the
 * answer) as one line that lists them the page's way.
 */
export function changedLines(outcome: PurifyOutcome, { t, language }: PageWords): string[] {
  const lines: string[] = [];
  const removed: string[] = [];
  let removedAt = -1;
  let removedLine = '';
  for (const line of outcome.changed) {
    if (messageKeyOf(line) !== 'wireProvidersRemoved') {
      lines.push(localizeMessageWith(line, language, () => null));
      continue;
    }
    localizeMessageWith(line, language, (name, sent) => {
      if (name === 'names') removed.push(sent);
      return null;
    });
    if (removedAt < 0) {
      removedAt = lines.length;
      removedLine = line;
    }
  }
  if (removedAt >= 0) {
    const listed = localizeMessageWith(removedLine, language, (name) => (name === 'names' ? listOfNames(removed, language, t) : null));
    lines.splice(removedAt, 0, listed);
  }
  return lines;
}

/** What a row says beside its category: the reason it failed, or what a success could not do. */
export function outcomeMessage(outcome: PurifyOutcome, report: PurifyReport, words: PageWords): string {
  if (outcome.message === '') return '';
  return answerText(fuller(outcome, report.warnings) ?? outcome.message, outcome, words);
}

/** The files a cleanup could not read, so that nothing said of them reads as checked. */
export function unreadAfterCleanup(report: PurifyReport | null): DictionaryKey[] {
  if (!report) return [];
  const unread = report.outcomes.some((outcome) => outcome.success && messageKeyOf(outcome.message) === 'wireCcSwitchSettingsUnreadable');
  return unread ? ['purifyCcSwitchSettingsFile'] : [];
}

/** The report's warnings no row says and the summary does not restate. */
export function looseWarnings(report: PurifyReport): string[] {
  const said = new Set(report.outcomes.map((outcome) => fuller(outcome, report.warnings)));
  return report.warnings.filter((warning) => !said.has(warning) && messageKeyOf(warning) !== 'wireNothingToPurify');
}

const summaryKeys: Record<PurifyResult, DictionaryKey> = {
  cleaned: 'purifyDone',
  partial: 'purifyPartial',
  failed: 'purifyFailed',
  refused: 'purifyNothingCleaned',
  unchanged: 'purifyNothingLeftToClean',
};

/** The card's one line on how the cleanup ended. */
export function purifySummary(report: PurifyReport, t: Translator): { result: PurifyResult; text: string } {
  const result = purifyResult(report);
  return { result, text: t(summaryKeys[result], { remaining: report.remaining, count: report.remaining }) };
}

