// A scan warning as the purify card says it: one line in the page's language naming the file, and
// the reader's own words (a parser's English, a system error) apart from it as detail. Advice the
// program composes is said in the page's language too; only the reader's words stay as they are.
import type { PurifyScan, PurifyScanWarning } from '../../api/purifyRecords';
import { localizeMessageWith, messageKeyOf, type DictionaryKey, type Translator } from '../../i18n';
import type { BackendMessageKey } from '../../i18n/dictionaries/backendMessages';

const lineKeys: Readonly<Record<string, DictionaryKey>> = {
  'library-meta-unreadable': 'purifyWarningLibraryMetaUnreadable',
  'applied-id-missing': 'purifyWarningAppliedIdMissing',
  'codex-config-unreadable': 'purifyWarningCodexConfigUnreadable',
  'codex-config-unparsable': 'purifyWarningCodexConfigUnparsable',
  'cc-switch-unreadable': 'purifyWarningCcSwitchUnreadable',
  'cc-switch-settings-unreadable': 'purifyWarningCcSwitchSettingsUnreadable',
};

// The missing entry's id is part of its line; no reader's words follow it.
const detailInLine: ReadonlySet<string> = new Set(['applied-id-missing']);

// A TOML 1.1 form in config.toml: its name and its mend, by the construct the scan names.
const tomlForms: Readonly<Record<string, { form: DictionaryKey; mend: DictionaryKey }>> = {
  'inline-table-trailing-comma': { form: 'purifyTomlTrailingComma', mend: 'purifyTomlMendTrailingComma' },
  'inline-table-line-break': { form: 'purifyTomlLineBreak', mend: 'purifyTomlMendLineBreak' },
  'escape-e': { form: 'purifyTomlEscape', mend: 'purifyTomlMendEscape' },
  'escape-x': { form: 'purifyTomlEscape', mend: 'purifyTomlMendEscape' },
  'time-without-seconds': { form: 'purifyTomlTimeWithoutSeconds', mend: 'purifyTomlMendSeconds' },
  'date-time-without-seconds': { form: 'purifyTomlDateTimeWithoutSeconds', mend: 'purifyTomlMendSeconds' },
};

export interface WarningWords {
  line: string;
  detail: string | null;
  /** The detail is the reader's own words, shown as they are (not a sentence of the page's). */
  detailIsReaders: boolean;
}

const own = <T>(table: Readonly<Record<string, T>>, key: string): T | undefined =>
  Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

/** The program's advice on a TOML 1.1 form, in the page's language; null for a form the page does not know. */
function tomlAdvice(warning: PurifyScanWarning, t: Translator): string | null {
  if (warning.detailKind !== 'toml-1.1-form') return null;
  const keys = own(tomlForms, warning.detailParts.construct ?? '');
  if (!keys) return null;
  const parts = { written: warning.detailParts.written ?? '', replacement: warning.detailParts.replacement ?? '' };
  return t('purifyTomlAdvice', { form: t(keys.form, parts), mend: t(keys.mend, parts) });
}

// CC Switch's database held or busy while the scan read it. The program sends the cleanup's words
// (what the cleanup left), which would say a cleanup ran: the scan says it did not check it.
const scanUnreadKeys: Partial<Record<BackendMessageKey, DictionaryKey>> = {
  wireCcSwitchDatabaseHeldSkipped: 'purifyWarningCcSwitchHeld',
  wireCcSwitchDatabaseHeldByOtherSkipped: 'purifyWarningCcSwitchHeldByOther',
  wireCcSwitchDatabaseBusy: 'purifyWarningCcSwitchBusy',
};

function ccSwitchUncheckedLine(warning: PurifyScanWarning, t: Translator, localize: (text: string) => string): string | null {
  if (warning.kind !== 'cc-switch-busy') return null;
  const sent = messageKeyOf(warning.text);
  const key = sent === null ? undefined : scanUnreadKeys[sent];
  if (key === undefined) return null;
  const parts: Record<string, string> = {};
  localizeMessageWith(warning.text, 'en', (name, part) => {
    parts[name] = localize(part);
    return null;
  });
  return t(key, parts);
}

/**
 * The line and the detail of a warning. A kind the page does not know (or an answer without parts)
 * is the sentence as sent, through the back-end message table.
 */
export function purifyWarningWords(warning: PurifyScanWarning, t: Translator, localize: (text: string) => string): WarningWords {
  const unchecked = ccSwitchUncheckedLine(warning, t, localize);
  if (unchecked !== null) return { line: unchecked, detail: null, detailIsReaders: false };
  const key = own(lineKeys, warning.kind);
  if (!key || warning.file === '') return { line: localize(warning.text), detail: null, detailIsReaders: false };
  const line = t(key, { file: warning.file, line: warning.line ?? '?', id: warning.detail });
  if (detailInLine.has(warning.kind) || warning.detail === '') return { line, detail: null, detailIsReaders: false };
  const advice = tomlAdvice(warning, t);
  if (advice !== null) return { line, detail: advice, detailIsReaders: false };
  return { line, detail: localize(warning.detail), detailIsReaders: true };
}

// The places a scan reads, and the warnings that say it read nothing of one.
export const scannedPlaces = ['claude-desktop', 'codex', 'cc-switch'] as const;
export type ScannedPlace = (typeof scannedPlaces)[number];

const skippingKinds: Readonly<Record<string, ScannedPlace>> = {
  'library-meta-unreadable': 'claude-desktop',
  'codex-config-unreadable': 'codex',
  'codex-config-unparsable': 'codex',
  'cc-switch-unreadable': 'cc-switch',
  'cc-switch-busy': 'cc-switch',
};

/** The places the scan could not read, in the order it reads them. */
export function skippedPlaces(scan: PurifyScan): ScannedPlace[] {
  const skipped = new Set(scan.warningParts.map((warning) => own(skippingKinds, warning.kind)));
  return scannedPlaces.filter((place) => skipped.has(place));
}

export interface NothingFoundWords {
  note: string;
  badge: string;
  badgeClass: string;
  /** Whether the note is a clean result: a scan that read every place and warned of nothing. */
  clean: boolean;
}

// Files a scan could not read inside a place it did read: the place counts as checked, the file not.
const unreadFileKinds: Readonly<Record<string, DictionaryKey>> = {
  'cc-switch-settings-unreadable': 'purifyCcSwitchSettingsFile',
};

/**
 * What the card says while it shows no finding: only a scan that read every place and every file
 * is a clean result; a place or a file it could not read is no proof of one (nor is a file the
 * cleanup could not read), and no scan at all proves nothing. The note names the places it did
 * read; the header's badge says it in a word or two.
 */
export function nothingFoundWords(
  scan: PurifyScan | null,
  t: Translator,
  placeName: (place: ScannedPlace) => string,
  unreadAfterCleanup: readonly DictionaryKey[] = [],
): NothingFoundWords {
  if (!scan) return { note: t('purifyNotScanned'), badge: t('purifyBadgeNotScanned'), badgeClass: 'vp-badge', clean: false };
  const unreadKinds = scan.warningParts.map((warning) => own(unreadFileKinds, warning.kind)).filter((key) => key !== undefined);
  const unreadFiles = [...new Set([...unreadAfterCleanup, ...unreadKinds])];
  // A file unread is said as such while nothing else was warned of; with other warnings, those say it.
  if (unreadFiles.length > 0 && scan.warnings.length === unreadKinds.length) {
    const unread = unreadFiles.map((key) => t(key)).join(t('listSeparator'));
    const note = t(unreadAfterCleanup.length > 0 ? 'purifyNothingFoundButUnread' : 'purifyNothingFoundButUnreadInScan', { unread });
    return { note, badge: t('purifyBadgeNotAllChecked'), badgeClass: 'vp-badge vp-badge-warning', clean: false };
  }
  if (scan.warnings.length === 0)
    return { note: t('purifyNothingFound'), badge: t('purifyBadgeClean'), badgeClass: 'vp-badge vp-badge-success', clean: true };
  const warned = { badge: t('purifyBadgeWarnings', { count: scan.warnings.length }), badgeClass: 'vp-badge vp-badge-warning', clean: false };
  const skipped = skippedPlaces(scan);
  if (skipped.length === 0) return { note: t('purifyNothingFoundInWhatWasRead'), ...warned };
  if (skipped.length === scannedPlaces.length) return { note: t('purifyNothingChecked'), ...warned };
  const list = (places: ScannedPlace[]) =>
    places.length === 1 ? placeName(places[0]) : t('purifyPlacesTwo', { first: placeName(places[0]), second: placeName(places[1]) });
  const checked = scannedPlaces.filter((place) => !skipped.includes(place));
  return { note: t('purifyNothingFoundSomeSkipped', { checked: list(checked), skipped: list(skipped) }), ...warned };
}
