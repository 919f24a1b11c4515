import type { Language } from '../languages';

/**
 * The texts of one feature in every language. Each language must hold exactly the keys of the
 * English table, so a text missing in one language fails the build.
 */
export type FeatureTexts<Key extends string> = Record<Language, Readonly<Record<Key, string>>>;
