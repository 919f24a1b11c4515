import { ViewPlaceholder } from '../ViewPlaceholder';

export function ApiKeysView() {
  return <ViewPlaceholder title="keyList" hint="createKeyHint" />;
}
