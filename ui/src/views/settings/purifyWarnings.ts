// A scan warning as the purify card says it: one line in the page's language naming the file, and
// the reader's own words (a parser's English, a system error) apart from it as detail.
import type { PurifyScanWarning } from '../../api/purifyRecords';
import type { DictionaryKey, Translator } from '../../i18n';

const lineKeys: Readonly<Record<string, DictionaryKey>> = {
  'library-meta-unreadable': 'purifyWarningLibraryMetaUnreadable',
  'applied-id-missing': 'purifyWarningAppliedIdMissing',
  'codex-config-unreadable': 'purifyWarningCodexConfigUnreadable',
  'codex-config-unparsable': 'purifyWarningCodexConfigUnparsable',
  'cc-switch-unreadable': 'purifyWarningCcSwitchUnreadable',
};

// The missing entry's id is part of its line; no reader's words follow it.
const detailInLine: ReadonlySet<string> = new Set(['applied-id-missing']);

export interface WarningWords {
  line: string;
  detail: string | null;
}

/**
 * The line and the detail of a warning. A kind the page does not know (or an answer without parts)
 * is the sentence as sent, through the back-end message table.
 */
export function purifyWarningWords(warning: PurifyScanWarning, t: Translator, localize: (text: string) => string): WarningWords {
  const key = Object.prototype.hasOwnProperty.call(lineKeys, warning.kind) ? lineKeys[warning.kind] : undefined;
  if (!key || warning.file === '') return { line: localize(warning.text), detail: null };
  const line = t(key, { file: warning.file, line: warning.line ?? '?', id: warning.detail });
  const detail = detailInLine.has(warning.kind) || warning.detail === '' ? null : localize(warning.detail);
  return { line, detail };
}
