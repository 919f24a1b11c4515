import type { Updater } from '../../hooks/useUpdater';
import { UpdatesCard } from '../updates/UpdatesCard';
import { ViewPlaceholder } from '../ViewPlaceholder';
import { ModelSyncPanel } from './ModelSyncPanel';
import { PurifyPanel } from './PurifyPanel';

export function SettingsView({ updater }: { updater: Updater }) {
  return (
    <ViewPlaceholder title="settings" hint="serverConfigHint">
      <ModelSyncPanel />
      <PurifyPanel />
      <UpdatesCard updater={updater} />
    </ViewPlaceholder>
  );
}
