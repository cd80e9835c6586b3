// Sending the notes once to Notion or a webhook.

import { useState } from "react";
import { Loader2, Send } from "lucide-react";
import { api } from "../../api/client";
import type { ActionFailed } from "../../components/actionFailure";
import { Button } from "../../components/controls";
import { Menu, MenuDivider, MenuHeading, MenuItem, MenuPanel, MenuTrigger } from "../../components/menu";
import { Tooltip } from "../../components/Tooltip";
import { useTranslate, type Values } from "../../i18n";
import { useSettings } from "../../settings/store";
import { sendTargets, type SendTarget } from "./logic";

export interface SendMenuProps {
  conversationId: string;
  disabled: boolean;
  onSent(text: string, values: Values, url: string | null): void;
  onError(failure: ActionFailed | null): void;
  onSetUp(): void;
}

export function SendMenu({ conversationId, disabled, onSent, onError, onSetUp }: SendMenuProps) {
  const t = useTranslate();
  const integrations = useSettings((s) => s.settings?.integrations);
  const [sending, setSending] = useState(false);
  const targets = sendTargets(integrations, t);

  const send = async (target: SendTarget) => {
    setSending(true);
    onError(null);
    try {
      const url = await api.integrations.send(conversationId, target.target);
      onSent("Sent to {name}.", { name: target.name }, url);
    } catch (e) {
      onError({ error: e, retry: () => void send(target) });
    } finally {
      setSending(false);
    }
  };

  return (
    <Menu>
      <Tooltip label={t("Send the notes to Notion or a webhook")}>
        <MenuTrigger asChild>
          <Button variant="ghost" size="sm" data-testid="send-button" disabled={disabled || sending}>
            {sending ? <Loader2 className="animate-spin" /> : <Send />}
            {t("Send")}
          </Button>
        </MenuTrigger>
      </Tooltip>
      <MenuPanel side="bottom">
        <MenuHeading>{t("Send the notes to")}</MenuHeading>
        {targets.map((target) => (
          <MenuItem key={target.target} onSelect={() => void send(target)}>
            {target.name}
          </MenuItem>
        ))}
        {targets.length > 0 && <MenuDivider />}
        <MenuItem onSelect={onSetUp}>{t("Set up integrations...")}</MenuItem>
      </MenuPanel>
    </Menu>
  );
}
