// The kind of install the back end reports for this build, as the user reads it.
import type { DictionaryKey, Translator } from '../../i18n';

const kinds: Readonly<Record<string, DictionaryKey>> = {
  binary: 'updateKindBinary',
  deb: 'updateKindDeb',
  rpm: 'updateKindRpm',
  appimage: 'updateKindAppImage',
  installer: 'updateKindInstaller',
};

/** "Single program file" for "binary", and so on; a kind the page does not know is shown as it came. */
export function updateKindLabel(kind: string, t: Translator): string {
  const name = kind.trim().toLowerCase();
  return Object.prototype.hasOwnProperty.call(kinds, name) ? t(kinds[name]) : kind;
}
