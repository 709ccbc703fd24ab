"""ResNet-18, -34, -50, -101 and -152 and ResNeXt-50 (32 groups of 4) built here (torchvision's layout, no download),
for the benchmarks that compare the engine with its peers on the same models; and the CIFAR-style ResNet-20 (three
stages of three basic blocks)."""
import torch
from torch import nn


class BasicBlock(nn.Module):
    expansion = 1

    def __init__(self, inputs, width, stride):
        super().__init__()
        outputs = width * self.expansion
        self.conv1 = nn.Conv2d(inputs, width, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(width)
        self.conv2 = nn.Conv2d(width, outputs, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(outputs)
        self.downsample = _downsample(inputs, outputs, stride)

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        return torch.relu(self.bn2(self.conv2(y)) + self.downsample(x))


class Bottleneck(nn.Module):
    expansion = 4

    def __init__(self, inputs, planes, stride, groups=1, width_per_group=64):
        super().__init__()
        outputs = planes * self.expansion
        # torchvision's width of the inner convolutions: ResNeXt-50's first stage has 32 groups of 4 = 128.
        width = planes * width_per_group * groups // 64
        self.conv1 = nn.Conv2d(inputs, width, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(width)
        self.conv2 = nn.Conv2d(width, width, 3, stride, 1, groups=groups, bias=False)
        self.bn2 = nn.BatchNorm2d(width)
        self.conv3 = nn.Conv2d(width, outputs, 1, bias=False)
        self.bn3 = nn.BatchNorm2d(outputs)
        self.downsample = _downsample(inputs, outputs, stride)

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        y = torch.relu(self.bn2(self.conv2(y)))
        return torch.relu(self.bn3(self.conv3(y)) + self.downsample(x))


def _downsample(inputs, outputs, stride):
    if stride == 1 and inputs == outputs:
        return nn.Identity()
    return nn.Sequential(nn.Conv2d(inputs, outputs, 1, stride, bias=False), nn.BatchNorm2d(outputs))


WIDTHS = (64, 128, 256, 512)
# The same layout an eighth as wide: the benches' quick passes take every path in seconds.
NARROW = (8, 16, 32, 64)


class ResNet(nn.Module):
    def __init__(self, block, depths, classes=1000, widths=WIDTHS, **block_args):
        super().__init__()
        self.conv1 = nn.Conv2d(3, widths[0], 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(widths[0])
        self.maxpool = nn.MaxPool2d(3, 2, 1)
        inputs, stages = widths[0], []
        for i, (width, depth) in enumerate(zip(widths, depths)):
            blocks = []
            for j in range(depth):
                blocks.append(block(inputs, width, 2 if i > 0 and j == 0 else 1, **block_args))
                inputs = width * block.expansion
            stages.append(nn.Sequential(*blocks))
        self.layer1, self.layer2, self.layer3, self.layer4 = stages
        self.avgpool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(inputs, classes)

    def forward(self, x):
        x = self.maxpool(torch.relu(self.bn1(self.conv1(x))))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return self.fc(torch.flatten(self.avgpool(x), 1))


def resnet18(classes=1000, widths=WIDTHS):
    return ResNet(BasicBlock, (2, 2, 2, 2), classes, widths)


def resnet50(classes=1000, widths=WIDTHS):
    return ResNet(Bottleneck, (3, 4, 6, 3), classes, widths)


def resnet34(classes=1000, widths=WIDTHS):
    return ResNet(BasicBlock, (3, 4, 6, 3), classes, widths)


def resnet101(classes=1000, widths=WIDTHS):
    return ResNet(Bottleneck, (3, 4, 23, 3), classes, widths)


def resnet152(classes=1000, widths=WIDTHS):
    return ResNet(Bottleneck, (3, 8, 36, 3), classes, widths)


def resnext50(classes=1000, widths=WIDTHS, groups=32, width_per_group=4):
    """ResNeXt-50 32x4d; on the narrow widths, 8 groups of 32 keep its groups of 4, 8, 16 and 32 channels."""
    if widths != WIDTHS and (groups, width_per_group) == (32, 4):
        groups, width_per_group = 8, 32
    return ResNet(Bottleneck, (3, 4, 6, 3), classes, widths, groups=groups, width_per_group=width_per_group)


class CifarBlock(nn.Module):
    def __init__(self, inputs, outputs, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(inputs, outputs, 3, stride=stride, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(outputs)
        self.conv2 = nn.Conv2d(outputs, outputs, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(outputs)
        self.shortcut = nn.Sequential()
        if stride != 1 or inputs != outputs:
            self.shortcut = nn.Sequential(nn.Conv2d(inputs, outputs, 1, stride=stride, bias=False),
                                          nn.BatchNorm2d(outputs))

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        return torch.relu(self.bn2(self.conv2(y)) + self.shortcut(x))


class CifarResNet(nn.Module):
    """ResNet-20's shape: a stem and three stages of `blocks` basic blocks (16, 32, 64 channels), on images of
    `channels` channels."""

    def __init__(self, widths=(16, 32, 64), blocks=3, channels=3, classes=10):
        super().__init__()
        self.stem = nn.Conv2d(channels, widths[0], 3, padding=1, bias=False)
        self.bn = nn.BatchNorm2d(widths[0])
        stages, inputs = [], widths[0]
        for i, width in enumerate(widths):
            stage = [CifarBlock(inputs, width, 1 if i == 0 else 2)]
            stage += [CifarBlock(width, width, 1) for _ in range(blocks - 1)]
            stages.append(nn.Sequential(*stage))
            inputs = width
        self.stages = nn.Sequential(*stages)
        self.fc = nn.Linear(inputs, classes)

    def forward(self, x):
        x = self.stages(torch.relu(self.bn(self.stem(x))))
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))
