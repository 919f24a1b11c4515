// Provider families of the relay's key groups, by upstream platform.
import type { DictionaryKey } from '../../../i18n';

export type KeyFamily = 'anthropic' | 'openai' | 'domestic' | 'video' | 'other';

/** Platform name (lower case) to family; a platform not listed belongs to "other". */
export const platformFamilies: Readonly<Record<string, KeyFamily>> = {
  anthropic: 'anthropic',
  openai: 'openai',
  kimi: 'domestic',
  zhipu: 'domestic',
  deepseek: 'domestic',
  minimax: 'domestic',
  gemini: 'other',
  grok: 'other',
  antigravity: 'other',
  composite: 'other',
  opencode_go: 'other',
  typesafe: 'other',
  command_code: 'other',
  cline: 'other',
  video_api: 'video',
};

/** The families in the order the provider cards show them. */
export const keyFamilies: readonly KeyFamily[] = ['anthropic', 'openai', 'domestic', 'video', 'other'];

/** The platforms whose marks stand for each family on its card. */
export const familyMarkPlatforms: Readonly<Record<KeyFamily, readonly string[]>> = {
  anthropic: ['anthropic'],
  openai: ['openai'],
  domestic: ['deepseek', 'kimi'],
  video: ['video_api'],
  other: ['gemini', 'grok'],
};

/** A family's label: a fixed provider name, or a dictionary key. */
export const familyLabels: Readonly<Record<KeyFamily, { fixed: string } | { key: DictionaryKey }>> = {
  anthropic: { fixed: 'Anthropic' },
  openai: { fixed: 'OpenAI' },
  domestic: { key: 'domesticModels' },
  video: { key: 'videoModels' },
  other: { key: 'otherModels' },
};

/** The family of a platform as given; callers lower-case the platform first. */
export function familyOf(platform: string): KeyFamily {
  return Object.prototype.hasOwnProperty.call(platformFamilies, platform) ? platformFamilies[platform] : 'other';
}

/** The family of a group's platform, whatever its case. */
export const groupFamily = (platform: string): KeyFamily => familyOf(platform.toLowerCase());
