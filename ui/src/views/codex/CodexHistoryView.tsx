import { ViewPlaceholder } from '../ViewPlaceholder';

export function CodexHistoryView() {
  return <ViewPlaceholder title="historyManager" hint="historyManagerHint" />;
}
