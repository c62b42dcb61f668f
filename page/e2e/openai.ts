// The repository's TLS stand-in for the OpenAI services, trusted through a throw-away test CA.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const REPO = new URL('../..', import.meta.url).pathname;

export function openaiStandinBinary(): string | null {
  for (const preset of ['release', 'debug']) {
    const p = join(REPO, 'build', preset, 'testsupport', 'openai_standin', 'openai-standin');
    if (existsSync(p)) return p;
  }
  return null;
}

export class OpenAIStandin {
  readonly dir = mkdtempSync(join(tmpdir(), 'parlavox-openai-'));
  readonly apiKey = 'sk-page-e2e';
  private child: ChildProcess | null = null;
  private nextLine: () => Promise<string> = () => Promise.reject(new Error('not started'));
  port = 0;

  constructor(readonly binary: string) {}

  async start(): Promise<void> {
    execFileSync('sh', [join(REPO, 'testsupport', 'openai_standin', 'make-test-ca.sh'), this.dir], { stdio: 'ignore' });
    const child = spawn(
      this.binary,
      ['--cert', join(this.dir, 'server.pem'), '--key', join(this.dir, 'server.key'), '--port', '0', '--api-key', this.apiKey, '--control-stdin'],
      { stdio: ['pipe', 'pipe', 'inherit'] },
    );
    this.child = child;
    const lines = createInterface({ input: child.stdout! });
    const ended = new Promise<never>((_, reject) => child.once('exit', () => reject(new Error('openai-standin exited'))));
    ended.catch(() => {});
    this.nextLine = () => Promise.race([new Promise<string>((resolve) => lines.once('line', resolve)), ended]);
    this.port = Number(await this.nextLine());
  }

  // Replaces the stand-in's script (what it answers; see its README).
  async script(script: unknown): Promise<void> {
    const reply = this.nextLine();
    this.child!.stdin!.write(`script ${JSON.stringify(script)}\n`);
    const line = await reply;
    if (line !== 'ok') throw new Error(`openai-standin: ${line}`);
  }

  // What the engine needs to reach the stand-in instead of the public host.
  env(): Record<string, string> {
    return {
      OPENAI_API_KEY: this.apiKey,
      OPENAI_API_HOST: `127.0.0.1:${this.port}`,
      SSL_CERT_FILE: join(this.dir, 'ca.pem'),
    };
  }

  async dispose(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.stdin!.end(); // the end of its control input ends it
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
